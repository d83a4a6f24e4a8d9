/*
 * Drives the certificate tool from an argument vector to the files it writes, and has openssl and
 * python3-cryptography read those files back. New passes the arguments and captures what is
 * printed; tests of refusals stop there and compare text. Tests of results mostly go on through
 * MakeLive, which writes a key and a certificate or request into a temporary folder, and then
 * inspect them with Shell. Some state is shared: captures must not nest, TimeZone has to be set
 * before the tool runs, and MakeLive reuses its file names within a folder.
 */
#include "rtc/makecert.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// The tool over an argument vector, with what it printed.
struct ToolRun {
    // Null when the arguments were refused. Otherwise the test that called New owns it and hands
    // it to KytMakeCert_Free.
    KytMakeCert* tool = nullptr;
    std::string out;
    std::string err;
};

// The argument pointers are borrowed from the strings in args, and the pointer array itself ends
// with this function.
ToolRun New(const Args& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    // Mirrors the null that ends main's argv. It is not counted, because the count passed below
    // comes from args.
    argv.push_back(nullptr);
    ToolRun run;
    // Googletest allows one capture per stream at a time, so both must be ended below before Usage
    // or another New can run.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run.tool = KytMakeCert_New(static_cast<int>(args.size()), argv.data());
    // Text still held in the stdio buffers has to reach the redirected streams before the captures
    // end, or it would be missing from the result.
    std::fflush(stdout);
    std::fflush(stderr);
    run.out = testing::internal::GetCapturedStdout();
    run.err = testing::internal::GetCapturedStderr();
    return run;
}

// Captures the help text on its own, so that tests can look for the same bytes inside or at the
// end of a tool run's output.
std::string Usage()
{
    testing::internal::CaptureStdout();
    KytMakeCert_PrintUsage();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Runs the command through the system shell and returns its text. The exit status is dropped, so
// callers judge success by what was printed; a pipe that can't be opened gives an empty string.
// Paths are inserted unquoted by the callers and must not hold blanks or shell characters.
std::string Shell(const std::string& command)
{
    std::string output;
    // Error output is merged in because some openssl verdicts, such as the "verify OK" of a
    // request, are printed there and not on standard output.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return output;
    char buffer[512];
    size_t n;
    // The count from fread is used, not a terminator, so zero bytes in the output survive. A count
    // of zero ends the loop at the end of the stream.
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, n);
    pclose(pipe);
    return output;
}

// Sets TZ for one scope.
class TimeZone {
public:
    explicit TimeZone(const char* zone)
    {
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        // had_ keeps an unset TZ apart from an empty one, since the two are restored differently.
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        old_ = old ? old : "";
        setenv("TZ", zone, 1);
        // Makes the C library take up the new zone at once. TZ belongs to the whole process, and
        // the commands run by Shell inherit it too.
        tzset();
    }
    ~TimeZone()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_;
    std::string old_;
};

// Runs argument lists that must be refused and checks three things for each: no tool comes back,
// the message opens the output, and the usage text follows or is absent as the case says.
TEST(MakeCertArguments, ErrorTable)
{
    struct Case {
        Args args;
        const char* printed; // expected in the standard output
        // True: the output must end with the complete usage text. False: the usage heading must
        // not appear anywhere in it.
        bool usage;
    } cases[] = {
        {{"rovedizi"}, nullptr, true},
        {{"rovedizi", "request", "-live"}, "Error. Unknown operation 'request'.\n", true},
        {{"rovedizi", "-live", "-self-signed", "-end-date", "2030-01-01", "-days", "3"},
         "Error. 'end-date' cannot be specified alongside 'days', 'months' nor 'years'.\n",
         true},
        {{"rovedizi", "-live", "-self-signed", "-cn", "x", "-issuer-name", "y"},
         "Error. 'name' cannot be specified alongside 'cn' nor 'organization'.\n",
         true},
        {{"rovedizi", "-live", "-self-signed", "-organization", "o", "-name", "CN=y"},
         "Error. 'name' cannot be specified alongside 'cn' nor 'organization'.\n",
         true},
        {{"rovedizi", "-live", "-begin-date", "2020-1-01"},
         "Error. begin-date Date format is invalid. yyyy-MM-dd hh:mm:ss expected.\n",
         true},
        {{"rovedizi", "-live", "-end-date", "2020-01-01T10:00:00"},
         "Error: end-date Date format is invalid. yyyy-MM-dd hh:mm:ss expected.\n",
         true},
        {{"rovedizi", "-ks", "1024"}, "Error. Unknown argument '-ks'.\n", true},
        {{"rovedizi", "-not-before", "2020-01-01"}, "Error. Unknown argument '-not-before'.\n", true},
        {{"rovedizi", "-not-after", "2020-01-01"}, "Error. Unknown argument '-not-after'.\n", true},
        {{"rovedizi", "-help"}, "Error. Unknown argument '-help'.\n", true},
        {{"rovedizi", "-live", "stray"}, "Error. Unknown argument 'stray'.\n", true},
        {{"rovedizi", "-?"}, nullptr, true},
        {{"rovedizi", "help"}, nullptr, true},
        {{"rovedizi", "-live", "-encoding", "xml"}, "Error. Invalid encoding provided.\n", true},
        {{"rovedizi", "-live", "-algorithm", "sha3"}, "Error. Invalid algorithm provided.\n", true},
        {{"rovedizi", "-live", "-key-usage", "everything"}, "Error. Invalid key-usage provided.\n", true},
        {{"rovedizi", "-live", "-ns-cert-type", "web"}, "Error. Invalid ns-cert-type provided.\n", true},
        {{"rovedizi", "-self-signed", "-cn", "x"}, "Error. 'live' flag or 'out' option is required.\n", false},
        {{"rovedizi", "create", "-live", "-cn", "x"},
         "Error. Either the 'in' certificate signing request file or the 'subject-key' and the 'subject-pwd' are "
         "mandatory for a non-self signed certificate. Or use 'self-signed' in order to self-sign your certificate.\n",
         false},
        {{"rovedizi", "-live", "-csr"}, "Error. The 'name' is mandatory for a certificate signing request.\n", false},
        {{"rovedizi", "sign", "-live"},
         "Error. 'in' argument mandatory. csr file required.\nError. 'out' certificate filename (without extension) "
         "required.\nError. 'issuer-cert' ca certificate required.\nError. 'issuer-key' ca private key required.\n",
         false},
    };
    // Taken once before the loop, outside of New's own capture.
    const std::string usage = Usage();
    for (const Case& c : cases) {
        // Labels a failure with the first two arguments after the program name, such as "sign
        // -live", and copes with lists that are shorter.
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] + " " + (c.args.size() > 2 ? c.args[2] : "") : "(no arguments)");
        ToolRun run = New(c.args);
        EXPECT_EQ(run.tool, nullptr);
        if (c.printed) {
            // Position 0 means that the output starts with the message; finding it further on
            // would fail.
            EXPECT_EQ(run.out.find(c.printed), 0u) << run.out;
        }
        EXPECT_EQ(run.out.find("Usage: RoveDizi") != std::string::npos, c.usage) << run.out;
        if (c.usage) {
            // Compares the tail of the output with the whole usage text, so nothing may be printed
            // after it.
            EXPECT_EQ(run.out.substr(run.out.size() - usage.size()), usage);
        }
        // The check for null above does not end the test, so a tool that was unexpectedly created
        // is still released here.
        KytMakeCert_Free(run.tool);
    }
    // The table looks at standard output alone. What sign prints to standard error is checked
    // here.
    ToolRun sign = New({"rovedizi", "sign", "-live"});
    EXPECT_EQ(sign.err, "unimplemented operation\n");
}

// A value holding "name" or "end-date" is not an option: a computer called "myname-pc" still gets its certificate.
TEST(MakeCertArguments, ValuesAreNotOptions)
{
    // Each value stands beside an option it would clash with if it were taken for one: "myname-pc"
    // contains "name" next to -cn, and "end-date" is given together with -days. Both combinations
    // are refused in the error table when they are real options.
    for (const Args& args :
         {Args{"rovedizi", "-live", "-self-signed", "-cn", "myname-pc"},
          Args{"rovedizi", "-live", "-self-signed", "-cn", "x", "-days", "3", "-organization", "end-date"}}) {
        ToolRun run = New(args);
        EXPECT_NE(run.tool, nullptr) << run.out;
        EXPECT_EQ(run.out, "");
        KytMakeCert_Free(run.tool);
    }
}

// Looks for selected pieces of the help rather than the whole text, so other lines may change
// freely. The pieces must match byte for byte, including tabs, padding and spelling.
TEST(MakeCertArguments, UsageText)
{
    std::string usage = Usage();
    const char* expected[] = {
        "Usage: RoveDizi [operation] [options]\n"
        "operation:     \t<create|request|sign|info|help>\tDefault: create.\n"
        "\tcreate         \tCreate a certificate or a certificate signing request.\n"
        "\tsign           \tSign a certificate.\n"
        "\tinfo           \tPrint the informations of a given certificate.\n"
        "\thelp           \tPrint help.\n"
        "options:\n"
        " -self-signed    \tIndicates if the certificate is self-signed.\n",
        (" -keysize         <size>\tNumber of bits for encoding <1024|2048|4096|...>. Default 2048 for a csr. 4096 for "
         "a ca\n"),
        " -encoding        <pem|der>\tType of encoding (pem or der). Default der.\n",
        " -cn             \tCommon name\n",
        " -certificate-authority\tSpecifies that the generated certificate is a certificate authority.\n",
        " -issuer-key      <keyName>\tIssuer's key filename\n",
        " -serial         \tSerial number of the certfificate [0..2^32-1]. Default random value.\n",
        " -?              \tPrint help.\n",
    };
    for (const char* part : expected)
        EXPECT_NE(usage.find(part), std::string::npos) << part;
    EXPECT_EQ(usage.find("Usage: RoveDizi"), 0u);
}

// Paths of the files written, with cert naming the request when one was asked for. Both stay empty
// if the tool refused the arguments.
struct Made {
    std::string key, cert;
};

// Runs the program's calling order: New with -live, Process, SetOutputFileName, writes to explicit paths.
Made MakeLive(const kyt_test::TempDir& dir, const Args& args, bool request = false)
{
    Made made;
    ToolRun run = New(args);
    EXPECT_NE(run.tool, nullptr) << run.out;
    // EXPECT_NE records the failure but carries on, and googletest's ASSERT macros can't be used
    // in a function that returns a value, so the null tool is caught by hand.
    if (!run.tool)
        return made;
    EXPECT_TRUE(KytMakeCert_Process(run.tool));
    EXPECT_TRUE(KytMakeCert_SetOutputFileName(run.tool, dir.Path("ignored").c_str()));
    made.key = dir.Path("made.key");
    // The names are fixed, so a second call with the same folder writes over the earlier key, and
    // over the earlier certificate if it is of the same kind. The extension does not depend on the
    // encoding: DER output also ends in .crt.
    made.cert = dir.Path(request ? "made.csr" : "made.crt");
    EXPECT_TRUE(KytMakeCert_WritePrivateKeyFile(run.tool, made.key.c_str()));
    if (request)
        EXPECT_TRUE(KytMakeCert_WriteRequestFile(run.tool, made.cert.c_str()));
    else
        EXPECT_TRUE(KytMakeCert_WriteCertificateFile(run.tool, made.cert.c_str()));
    KytMakeCert_Free(run.tool);
    return made;
}

TEST(MakeCertCreate, ServerCertificateReadByOpenssl)
{
    kyt_test::TempDir dir("kyt_makecert");
    ASSERT_TRUE(dir.ok());
    Made made = MakeLive(dir, {"rovedizi", "create", "-live", "-self-signed", "-cn", "sharer-pc", "-organization",
                               "Ombrel", "-years", "5"});
    // The subject and issuer checks depend on openssl's layout and on the order of the attributes,
    // common name before organization. Self-signing makes the two names equal. No -keysize is
    // given, so the 2048 bits are the tool's default for a certificate that is not an authority.
    std::string text = Shell("openssl x509 -noout -text -in " + made.cert);
    EXPECT_NE(text.find("Subject: CN = sharer-pc, O = Ombrel"), std::string::npos) << text;
    EXPECT_NE(text.find("Issuer: CN = sharer-pc, O = Ombrel"), std::string::npos) << text;
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
    EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos) << text;
    EXPECT_NE(text.find("X509v3 Subject Key Identifier"), std::string::npos) << text;
    std::string end = Shell("openssl x509 -noout -enddate -in " + made.cert);
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // tm_year counts from 1900: in 2030 it is 130, and 130 + 1900 + 5 gives the expected end year
    // 2035.
    EXPECT_NE(end.find(std::to_string(utc.tm_year + 1900 + 5) + " GMT"), std::string::npos) << end;
    // A window of 0 seconds asks whether the certificate has expired already.
    std::string check = Shell("openssl x509 -noout -checkend 0 -in " + made.cert);
    EXPECT_NE(check.find("will not expire"), std::string::npos) << check;
    std::string pair = Shell("openssl rsa -check -noout -in " + made.key);
    EXPECT_NE(pair.find("RSA key ok"), std::string::npos) << pair;
    // The certificate serves as its own authority, so this checks its signature with its own
    // public key as well as its dates.
    std::string verify = Shell("openssl verify -CAfile " + made.cert + " " + made.cert);
    EXPECT_NE(verify.find(": OK"), std::string::npos) << verify;
}

TEST(MakeCertCreate, EnrolmentRequestVerifies)
{
    kyt_test::TempDir dir("kyt_makecert");
    ASSERT_TRUE(dir.ok());
    Made made =
        MakeLive(dir, {"rovedizi", "create", "-live", "-csr", "-cn", "peer-1234", "-years", "5"}, /*request=*/true);
    // -verify checks the request's signature against the public key inside it, which shows that
    // the requester held the private key. The -years option is accepted here although a
    // certificate request has no validity field.
    std::string text = Shell("openssl req -verify -noout -text -in " + made.cert);
    EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: CN = peer-1234"), std::string::npos) << text;
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
    EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos) << text;
}

// Validity is written in UTC, whatever the local zone: made east or west of UTC, a certificate is valid from now.
TEST(MakeCertCreate, ValidityIsUtcEastAndWest)
{
    // In January Tokyo is nine hours ahead of UTC, so 09:00 there is 00:00 UTC, and Los Angeles is
    // eight hours behind, so its 09:00 is 17:00 UTC. Local time written unconverted would show
    // 09:00 in each zone and pass for UTC alone.
    struct Case {
        const char* zone;
        const char* notBefore; // of "2030-01-01 09:00:00" local time
    } cases[] = {
        {"Asia/Tokyo", "notBefore=Jan  1 00:00:00 2030 GMT"},
        {"America/Los_Angeles", "notBefore=Jan  1 17:00:00 2030 GMT"},
        {"UTC", "notBefore=Jan  1 09:00:00 2030 GMT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        kyt_test::TempDir dir("kyt_makecert");
        ASSERT_TRUE(dir.ok());
        {
            // Lives in an inner block so that the former zone is back before the next case starts.
            TimeZone zone(c.zone);
            Made made = MakeLive(dir, {"rovedizi", "-live", "-self-signed", "-keysize", "1024", "-cn", "a",
                                       "-begin-date", "2030-01-01 09:00:00", "-days", "1"});
            std::string dates = Shell("openssl x509 -noout -dates -in " + made.cert);
            EXPECT_NE(dates.find(c.notBefore), std::string::npos) << dates;
            // One day later is 2 January in all three zones, whatever the hour. Openssl pads the
            // day to two places, hence the double blank.
            EXPECT_NE(dates.find("notAfter=Jan  2"), std::string::npos) << dates;

            // Writes over the files of the first certificate, which have been read by now.
            Made now = MakeLive(dir, {"rovedizi", "-live", "-self-signed", "-keysize", "1024", "-cn", "b"});
            // Valid now and not from some hours ahead; and still valid in a day.
            std::string check = Shell("openssl verify -CAfile " + now.cert + " " + now.cert);
            // Openssl rejects a start in the future, so Tokyo time written as UTC, nine hours
            // ahead, would fail here.
            EXPECT_NE(check.find(": OK"), std::string::npos) << check;
            // The verification above can't notice a start that lies too early, as Los Angeles time
            // written as UTC would be by seven or eight hours. Comparing the hour of the start
            // catches it.
            std::string start = Shell("openssl x509 -noout -startdate -in " + now.cert);
            std::time_t instant = std::time(nullptr);
            std::tm utc{};
            gmtime_r(&instant, &utc);
            char hour[16];
            // The blank before and the colon after pin the match to the hour: " 17:" can't match
            // the minutes or seconds.
            std::strftime(hour, sizeof(hour), " %H:", &utc);
            std::tm before{};
            // Allows for the hour turning between making the certificate and this check: made at
            // 09:59:59 and checked at 10:00:01, it still matches through " 09:".
            std::time_t earlier = instant - 120;
            gmtime_r(&earlier, &before);
            char hourBefore[16];
            std::strftime(hourBefore, sizeof(hourBefore), " %H:", &before);
            EXPECT_TRUE(start.find(hour) != std::string::npos || start.find(hourBefore) != std::string::npos)
                << start << " vs UTC hour" << hour;
        }
    }
}

TEST(MakeCertCreate, AuthorityFilesDerAndNormalisedDates)
{
    kyt_test::TempDir dir("kyt_makecert");
    ASSERT_TRUE(dir.ok());
    // With UTC as the local zone, the begin date and the midnight openssl shows are the same.
    TimeZone zone("UTC");
    // certificate-authority gives 4096 bits, but keysize applies after it: a quick 1024-bit CA.
    std::string base = dir.Path("ca");
    // There is no -live here: Process alone leaves the .pem and .key files beside the -out name,
    // and no write function is called.
    ToolRun run = New({"rovedizi", "-certificate-authority", "-keysize", "1024", "-name", "CN=Kyt Test CA", "-out",
                       base, "-begin-date", "2020-02-30"});
    ASSERT_NE(run.tool, nullptr) << run.out;
    EXPECT_TRUE(KytMakeCert_Process(run.tool));
    KytMakeCert_Free(run.tool);
    std::string text = Shell("openssl x509 -noout -text -in " + base + ".pem");
    EXPECT_NE(text.find("CA:TRUE, pathlen:1"), std::string::npos) << text;
    EXPECT_NE(text.find("Public-Key: (1024 bit)"), std::string::npos) << text;
    // 2020 is a leap year with 29 days in February, so 30 February rolls over to 1 March. The end
    // date counts from the rolled date.
    EXPECT_NE(text.find("Not Before: Mar  1 00:00:00 2020 GMT"), std::string::npos) << text;
    EXPECT_NE(text.find("Not After : Mar  1 00:00:00 2023 GMT"), std::string::npos) << text; // three years
    EXPECT_NE(Shell("openssl rsa -check -noout -in " + base + ".key").find("RSA key ok"), std::string::npos);

    // DER output, key usage and certificate type, an explicit serial.
    Made der = MakeLive(dir, {"rovedizi", "-live", "-self-signed", "-keysize", "1024", "-encoding", "der", "-cn", "d",
                              "-serial", "4660", "-key-usage", "key-cert-sign", "-ns-cert-type", "email-ca", "-rdp"});
    // The file is binary here, so openssl has to be told the form; the same goes for the key
    // below.
    std::string derText = Shell("openssl x509 -inform DER -noout -text -in " + der.cert);
    // The serial is read as decimal: 4660 is 1*4096 + 2*256 + 3*16 + 4, which is 0x1234.
    EXPECT_NE(derText.find("Serial Number: 4660 (0x1234)"), std::string::npos) << derText;
    EXPECT_NE(derText.find("Key Encipherment, Data Encipherment, Certificate Sign"), std::string::npos) << derText;
    EXPECT_NE(derText.find("S/MIME CA"), std::string::npos) << derText;
    EXPECT_NE(Shell("openssl rsa -inform DER -check -noout -in " + der.key).find("RSA key ok"), std::string::npos);

    // No subject name: nothing can be written.
    ToolRun nameless = New({"rovedizi", "-live", "-self-signed", "-keysize", "1024"});
    ASSERT_NE(nameless.tool, nullptr);
    // Processing succeeds even without a subject; the missing name shows when a file is to be
    // written.
    EXPECT_TRUE(KytMakeCert_Process(nameless.tool));
    EXPECT_FALSE(KytMakeCert_WriteCertificateFile(nameless.tool, dir.Path("none.pem").c_str()));
    EXPECT_FALSE(KytMakeCert_WriteRequestFile(nameless.tool, dir.Path("none.csr").c_str()));
    KytMakeCert_Free(nameless.tool);
}

// What an RFC 4514 reader shows of one attribute value, as openssl's RFC2253 form escapes it: the special characters
// and the leading '#', leading and trailing blanks with a backslash, control and non-ASCII bytes as \XX.
std::string Rfc2253Value(const std::string& value)
{
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        // Unsigned, so that bytes from 0x80 up compare as large values and print as two hex digits
        // instead of a sign-extended number.
        const unsigned char c = static_cast<unsigned char>(value[i]);
        const bool edge = (i == 0 && (c == '#' || c == ' ')) || (i + 1 == value.size() && c == ' ');
        // strchr also finds the terminating zero of its list, so a zero byte is excluded here and
        // falls through to the hex form.
        if (std::strchr(",+\"\\<>;", c) && c != '\0') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (edge) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            // Room for the backslash, two digits and the terminator. An accented e in UTF-8
            // becomes \C3\A9.
            char hex[4];
            std::snprintf(hex, sizeof(hex), "\\%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Lower-case hex, two digits per byte, to match what Python's bytes.hex() prints: "a+" gives
// "612b".
std::string HexText(const std::string& text)
{
    std::string out;
    char two[3];
    for (unsigned char c : text) {
        std::snprintf(two, sizeof(two), "%02x", c);
        out += two;
    }
    return out;
}

// The subjects as python3-cryptography reads them, one python run for all files: per file a line per relative name,
// its attributes "oid=hex(value)" joined with '+', then a line "--"; the values hex-coded so that no byte of them can
// be taken for structure.
std::string PythonSubjects(const std::vector<std::string>& pems, const std::string& folder)
{
    const std::string script = folder + "/subject.py";
    FILE* file = std::fopen(script.c_str(), "w");
    if (!file)
        return "<no script>";
    // One loop serves both kinds of file: each is tried as a certificate first, and the ValueError
    // from that attempt leads to reading it as a request.
    std::fputs("import sys\n"
               "from cryptography import x509\n"
               "for path in sys.argv[1:]:\n"
               "    data = open(path, 'rb').read()\n"
               "    try:\n"
               "        name = x509.load_pem_x509_certificate(data).subject\n"
               "    except ValueError:\n"
               "        name = x509.load_pem_x509_csr(data).subject\n"
               "    for rdn in name.rdns:\n"
               "        print('+'.join(a.oid.dotted_string + '=' + a.value.encode('utf-8').hex() for a in rdn))\n"
               "    print('--')\n",
               file);
    std::fclose(file);
    std::string command = "python3 -W ignore " + script; // no warning about lengths past the X.520 bounds
    // The output follows the order of these arguments, so the caller must build its expected text
    // in the same order.
    for (const std::string& pem : pems)
        command += " " + pem;
    return Shell(command);
}

// Values that would add or change attributes if they were read as a name: each stays one attribute value.
TEST(MakeCertSubject, HostileValuesStayOneAttributeEach)
{
    // The redirection that Shell appends applies to the echo alone, so an import error is not in
    // the captured text, and "ok" appears only after a successful import.
    if (Shell("python3 -c 'import cryptography' && echo ok").find("ok") == std::string::npos)
        GTEST_SKIP() << "python3-cryptography is not installed";
    // Covers separators, quotes, escapes, edge blanks, control bytes, multi-byte text, an empty
    // name and the longest accepted length of 255 bytes. Read as a name, the first common name
    // would add an organization and a second common name.
    struct Case {
        std::string cn;
        std::string organization;
    } cases[] = {
        {"evil,O=Injected Org,CN=bank.example", "Ombrel"},
        {"a+CN=b", "Org+OU=Sales"},
        {"back\\,slash\\", "x\\"},
        {"\"quoted\"", "<tag>;semi"},
        {"#hash", " leading and trailing "},
        {"=equals=", "O=Other"},
        {"line\nbreak\r", "tab\there"},
        {"caf\xc3\xa9 \xe2\x82\xac", "\xf0\x9f\x94\x91 keys"},
        {std::string(255, 'n'), ","},
        {"", "empty cn"},
    };
    kyt_test::TempDir dir("kyt_makecert");
    ASSERT_TRUE(dir.ok());
    std::vector<std::string> files;
    std::string expected;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("cn \"" + c.cn + "\" organization \"" + c.organization + "\"");
        for (bool request : {false, true}) {
            // A small key: only the names are looked at.
            Args args = {"rovedizi",      "create",      "-live", request ? "-csr" : "-self-signed",
                         "-keysize",      "512",         "-cn",   c.cn,
                         "-organization", c.organization};
            Made made = MakeLive(dir, args, request);
            const std::string kept = dir.Path("made-" + std::to_string(index++) + ".pem");
            // MakeLive reuses its file names, so each result is moved to its own name before the
            // next run. Ten cases, each as certificate and request, give made-0.pem to
            // made-19.pem.
            ASSERT_EQ(std::rename(made.cert.c_str(), kept.c_str()), 0);
            const std::string tool = request ? "openssl req" : "openssl x509";
            const std::string subject = Shell(tool + " -noout -subject -nameopt RFC2253 -in " + kept);
            // The RFC2253 form lists a name from its last part to its first, so the organization
            // comes before the common name. The second case reads
            // "subject=O=Org\+OU=Sales,CN=a\+CN=b".
            EXPECT_EQ(subject, "subject=O=" + Rfc2253Value(c.organization) + ",CN=" + Rfc2253Value(c.cn) + "\n");
            // A request has no issuer to compare.
            if (!request) {
                const std::string issuer = Shell(tool + " -noout -issuer -nameopt RFC2253 -in " + kept);
                EXPECT_EQ(issuer, "issuer=O=" + Rfc2253Value(c.organization) + ",CN=" + Rfc2253Value(c.cn) + "\n");
            }
            files.push_back(kept);
            expected += "2.5.4.3=" + HexText(c.cn) + "\n2.5.4.10=" + HexText(c.organization) + "\n--\n";
        }
    }
    EXPECT_EQ(PythonSubjects(files, dir.Path("")), expected);
}

// Values no subject can hold are refused before any key is made.
TEST(MakeCertSubject, ValuesNoNameCanHoldAreRefused)
{
    // One byte over the limit; 255 bytes are accepted in the test above.
    const std::string tooLong(256, 'n');
    // The malformed values differ in kind: 0xff occurs nowhere in UTF-8, C0 AF is an overlong form
    // of '/', and E2 82 is a three-byte character without its last byte.
    struct Case {
        const char* option;
        std::string value;
        const char* printed;
    } cases[] = {
        {"-cn", tooLong, "Error. The 'cn' value must be UTF-8 text of at most 255 bytes.\n"},
        {"-organization", tooLong, "Error. The 'organization' value must be UTF-8 text of at most 255 bytes.\n"},
        {"-cn", "bad\xff", "Error. The 'cn' value must be UTF-8 text of at most 255 bytes.\n"},
        {"-cn", "overlong\xc0\xaf", "Error. The 'cn' value must be UTF-8 text of at most 255 bytes.\n"},
        {"-organization", "cut\xe2\x82", "Error. The 'organization' value must be UTF-8 text of at most 255 bytes.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " of " + std::to_string(c.value.size()) + " bytes");
        ToolRun run = New({"rovedizi", "-live", "-self-signed", c.option, c.value});
        EXPECT_EQ(run.tool, nullptr);
        EXPECT_EQ(run.out.find(c.printed), 0u) << run.out;
        KytMakeCert_Free(run.tool);
    }
}

// A validity that does not run forward, or runs past what a certificate can write, is refused with its reason.
TEST(MakeCertValidity, DurationsOutOfRangeAreRefused)
{
    // Keeps the local calendar equal to the UTC year computed below.
    TimeZone zone("UTC");
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    const int year = utc.tm_year + 1900;
    // The two sides of the limit: in 2030 these are 7969, which ends in 9999 and is accepted, and
    // 7970, which would end in 10000.
    const std::string toLast = std::to_string(9999 - year);
    const std::string pastLast = std::to_string(9999 - year + 1);
    // Malformed or non-positive numbers and numbers that are too large get different messages;
    // twenty nines exceed 64 bits and still count as too large. Years up to 9999 plus 366 days
    // fail together though the years alone would pass. The last case gives no duration, so its
    // message names no option.
    struct Case {
        Args args;
        const char* printed;
    } cases[] = {
        {{"-years", "0"}, "Error. 'years' must be a whole number of at least 1.\n"},
        {{"-years", "-1"}, "Error. 'years' must be a whole number of at least 1.\n"},
        {{"-years", "-2147483648"}, "Error. 'years' must be a whole number of at least 1.\n"},
        {{"-days", "0"}, "Error. 'days' must be a whole number of at least 1.\n"},
        {{"-months", "-12"}, "Error. 'months' must be a whole number of at least 1.\n"},
        {{"-years", "2147483647"}, "Error. 'years' makes the validity period end after the year 9999.\n"},
        {{"-years", "99999999999999999999"}, "Error. 'years' makes the validity period end after the year 9999.\n"},
        {{"-years", "5x"}, "Error. 'years' must be a whole number of at least 1.\n"},
        {{"-days", ""}, "Error. 'days' must be a whole number of at least 1.\n"},
        {{"-years", pastLast}, "Error. 'years' makes the validity period end after the year 9999.\n"},
        {{"-months", "2147483647"}, "Error. 'months' makes the validity period end after the year 9999.\n"},
        {{"-days", "2147483647"}, "Error. 'days' makes the validity period end after the year 9999.\n"},
        {{"-years", toLast, "-days", "366"}, "Error. 'years' makes the validity period end after the year 9999.\n"},
        {{"-begin-date", "9999-06-01"}, "Error. The validity period must end by the year 9999.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        Args args = {"rovedizi", "create", "-live", "-self-signed", "-cn", "x"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun run = New(args);
        EXPECT_EQ(run.tool, nullptr);
        EXPECT_EQ(run.out.find(c.printed), 0u) << run.out;
        KytMakeCert_Free(run.tool);
    }

    // The longest accepted: to the last year, read back by openssl.
    kyt_test::TempDir dir("kyt_makecert");
    ASSERT_TRUE(dir.ok());
    // The same toLast that is refused with 366 more days is accepted on its own.
    Made made = MakeLive(dir, {"rovedizi", "-live", "-self-signed", "-keysize", "1024", "-cn", "x", "-years", toLast});
    EXPECT_NE(Shell("openssl x509 -noout -enddate -in " + made.cert).find(" 9999 GMT"), std::string::npos);
}

} // namespace
