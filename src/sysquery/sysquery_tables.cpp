// The tables of this machine, each read from the files and calls the system offers: /etc/os-release, /proc, /sys,
// uname, getifaddrs, the account databases and utmp. A source that cannot be read leaves its table empty.
#include "sysquery/sysquery.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

using Value = KytSysQueryValue;
using Row = KytSysQueryRow;

// Bounds what one source can cost in memory. A longer file is cut here without notice, possibly in
// the middle of a line.
constexpr size_t MAX_FILE = 1u << 20;

// A whole (small) file, at most 1 MiB; empty when it cannot be read.
std::string ReadFile(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return {};
    std::string out;
    char buffer[4096];
    size_t n;
    // Reads until the end instead of asking for the size first, because files under /proc report a
    // size of 0. The min trims the last chunk when short reads have put the total off a multiple
    // of 4096.
    while (out.size() < MAX_FILE && (n = std::fread(buffer, 1, sizeof(buffer), f)) > 0)
        out.append(buffer, std::min(n, MAX_FILE - out.size()));
    std::fclose(f);
    return out;
}

// Text of blanks only comes back empty, which the callers treat like a missing value.
std::string Trim(std::string s)
{
    const char* blanks = " \t\r\n";
    const size_t a = s.find_first_not_of(blanks);
    if (a == std::string::npos)
        return {};
    const size_t b = s.find_last_not_of(blanks);
    return s.substr(a, b - a + 1);
}

// The first line of a file, trimmed.
std::string ReadLine(const std::string& path)
{
    std::string text = ReadFile(path);
    const size_t nl = text.find('\n');
    if (nl != std::string::npos)
        text.resize(nl);
    return Trim(text);
}

// Empty lines in the middle are kept, which CpuBlocks needs to tell processors apart. A newline at
// the very end adds no extra line.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Splits at runs of any white space and never yields an empty word, so the first character of a
// word can be read without a test.
std::vector<std::string> Words(const std::string& line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

// The whole string has to be a number: "12" passes, "12 kB" and "" do not. On failure *out keeps
// its old value, and callers that ignore the result rely on the 0 they put there.
bool ToInt(const std::string& s, int64_t* out, int base = 10)
{
    if (s.empty())
        return false;
    char* end = nullptr;
    // strtoll sets errno only on overflow or a bad base, so an old value would otherwise look like
    // a failure.
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &end, base);
    if (errno || !end || *end)
        return false;
    *out = v;
    return true;
}

// Missing files, empty fields and words such as "unknown" all become NULL, so a query can tell
// them from a real 0.
Value IntOrNone(const std::string& s)
{
    int64_t v = 0;
    return ToInt(Trim(s), &v) ? Value::Int(v) : Value::None();
}

// An empty string stands for "not there" throughout this code, so an empty source value and an
// absent one both end up as NULL.
Value TextOrNone(const std::string& s)
{
    return s.empty() ? Value::None() : Value::Text(s);
}

// KEY=VALUE lines with optional quotes (os-release).
std::map<std::string, std::string> KeyValues(const std::string& text)
{
    std::map<std::string, std::string> out;
    for (const std::string& raw : Lines(text)) {
        const std::string line = Trim(raw);
        if (line.empty() || line[0] == '#')
            continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string value = line.substr(eq + 1);
        // Strips quotes only when both ends carry the same one. The size test matters because a
        // lone quote is its own front and back.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        std::string unescaped;
        for (size_t i = 0; i < value.size(); ++i) {
            // Drops the backslash and keeps the character behind it, so a\"b becomes a"b. A
            // backslash at the very end has nothing to escape and stays.
            if (value[i] == '\\' && i + 1 < value.size())
                ++i;
            unescaped.push_back(value[i]);
        }
        // A key that occurs twice keeps its last value.
        out[line.substr(0, eq)] = unescaped;
    }
    return out;
}

// "Key: value" lines (/proc/meminfo, /proc/cpuinfo blocks).
std::map<std::string, std::string> Colons(const std::vector<std::string>& lines)
{
    std::map<std::string, std::string> out;
    for (const std::string& line : lines) {
        // Splits at the first colon only, so a value may contain colons itself. "MemTotal:   16384
        // kB" gives the key MemTotal and the value "16384 kB".
        const size_t colon = line.find(':');
        if (colon != std::string::npos)
            out[Trim(line.substr(0, colon))] = Trim(line.substr(colon + 1));
    }
    return out;
}

// Values meet their columns by position alone. KytSysQueryDb_AddTable checks the number of values
// but not their kind: a text value under an integer column would be stored as 0, and an integer
// under a text column as an empty string.
struct Table {
    const char* name;
    std::vector<KytSysQueryColumn> columns;
    std::vector<Row> (*rows)();
};

std::string Hostname()
{
    // The buffer is zeroed and one byte longer than the size handed over, so the name is
    // terminated even if it was cut.
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) != 0)
        return {};
    return name;
}

// Gives one row even when no release file can be read; the missing parts are then NULL.
std::vector<Row> OsVersion()
{
    std::string text = ReadFile("/etc/os-release");
    if (text.empty())
        text = ReadFile("/usr/lib/os-release");
    const auto kv = KeyValues(text);
    auto get = [&](const char* key) {
        const auto it = kv.find(key);
        return it == kv.end() ? std::string() : it->second;
    };
    const std::string version = get("VERSION_ID");
    int64_t parts[3] = {0, 0, 0};
    bool known[3] = {false, false, false};
    size_t start = 0;
    // Takes up to three pieces between dots: "22.04" gives 22 and 4 with no patch number, "12"
    // gives the major number alone. A piece that is no number becomes NULL and the later ones are
    // still read.
    for (int i = 0; i < 3 && start <= version.size() && !version.empty(); ++i) {
        const size_t dot = version.find('.', start);
        known[i] = ToInt(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start), &parts[i]);
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    struct utsname u {};
    const bool haveUname = uname(&u) == 0;
    // Without a VERSION line the shorter VERSION_ID fills the version column.
    return {Row{TextOrNone(get("NAME")), TextOrNone(get("VERSION").empty() ? version : get("VERSION")),
                known[0] ? Value::Int(parts[0]) : Value::None(), known[1] ? Value::Int(parts[1]) : Value::None(),
                known[2] ? Value::Int(parts[2]) : Value::None(), TextOrNone(get("ID")), TextOrNone(get("ID_LIKE")),
                TextOrNone(get("VERSION_CODENAME")), TextOrNone(get("PRETTY_NAME")),
                haveUname ? Value::Text(u.machine) : Value::None()}};
}

// Cuts /proc/cpuinfo at its blank lines into one map per block. Several blank lines in a row make
// no empty block.
std::vector<std::map<std::string, std::string>> CpuBlocks()
{
    std::vector<std::map<std::string, std::string>> blocks;
    std::vector<std::string> block;
    for (const std::string& line : Lines(ReadFile("/proc/cpuinfo"))) {
        if (Trim(line).empty()) {
            if (!block.empty())
                blocks.push_back(Colons(block));
            block.clear();
        } else {
            block.push_back(line);
        }
    }
    // The last block has no blank line behind it when the file ends without one or was cut by
    // ReadFile.
    if (!block.empty())
        blocks.push_back(Colons(block));
    return blocks;
}

// Takes the first word of the value as KiB and ignores the unit behind it: "16384 kB" gives
// 16777216. When the key is missing or its value is no number the result is 0, so look at *known
// first. Processes uses it for VmRSS as well.
int64_t MemInfoBytes(const std::map<std::string, std::string>& m, const char* key, bool* known)
{
    const auto it = m.find(key);
    int64_t kb = 0;
    *known = it != m.end() && ToInt(Words(it->second).empty() ? "" : Words(it->second)[0], &kb);
    return kb * 1024;
}

std::vector<Row> SystemInfo()
{
    const auto cpus = CpuBlocks();
    std::string brand;
    std::set<std::string> physical;
    for (const auto& c : cpus) {
        const auto model = c.find("model name");
        if (brand.empty() && model != c.end())
            brand = model->second;
        const auto pid = c.find("physical id");
        const auto core = c.find("core id");
        // Hardware threads of one core share both ids, so the set counts each core once. Two
        // sockets with 4 cores of 2 threads each give 16 blocks but 8 entries. Where the kernel
        // reports no such ids the set stays empty and the column is NULL.
        if (pid != c.end() && core != c.end())
            physical.insert(pid->second + "/" + core->second);
    }
    struct utsname u {};
    const bool haveUname = uname(&u) == 0;
    bool known = false;
    const int64_t memory = MemInfoBytes(Colons(Lines(ReadFile("/proc/meminfo"))), "MemTotal", &known);
    // Machines without DMI data, such as many ARM boards, lack these files, and the four columns
    // are then NULL.
    const std::string dmi = "/sys/class/dmi/id/";
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return {Row{TextOrNone(Hostname()), haveUname ? Value::Text(u.machine) : Value::None(), TextOrNone(brand),
                physical.empty() ? Value::None() : Value::Int(static_cast<int64_t>(physical.size())),
                online > 0 ? Value::Int(online) : Value::None(), known ? Value::Int(memory) : Value::None(),
                TextOrNone(ReadLine(dmi + "sys_vendor")), TextOrNone(ReadLine(dmi + "product_name")),
                TextOrNone(ReadLine(dmi + "board_vendor")), TextOrNone(ReadLine(dmi + "board_name"))}};
}

std::vector<Row> KernelInfo()
{
    struct utsname u {};
    if (uname(&u) != 0)
        return {};
    return {Row{Value::Text(u.sysname), Value::Text(u.release), Value::Text(u.version),
                TextOrNone(ReadLine("/proc/cmdline"))}};
}

std::vector<Row> Uptime()
{
    const std::vector<std::string> w = Words(ReadFile("/proc/uptime"));
    if (w.empty())
        return {};
    // Drops the fraction of a second and splits the rest. A first word of 93784.5 gives 93784
    // seconds in total: 1 day, 2 hours, 3 minutes and 4 seconds.
    const int64_t total = static_cast<int64_t>(std::strtod(w[0].c_str(), nullptr));
    return {Row{Value::Int(total / 86400), Value::Int(total / 3600 % 24), Value::Int(total / 60 % 60),
                Value::Int(total % 60), Value::Int(total)}};
}

std::vector<Row> LoadAverage()
{
    const std::vector<std::string> w = Words(ReadFile("/proc/loadavg"));
    std::vector<Row> rows;
    // The averages stay text, with the digits the kernel wrote. A query that compares them as
    // numbers has to CAST them, since as text "10.00" sorts before "9.00".
    const char* periods[] = {"1m", "5m", "15m"};
    for (size_t i = 0; i < 3 && i < w.size(); ++i)
        rows.push_back(Row{Value::Text(periods[i]), Value::Text(w[i])});
    return rows;
}

std::vector<Row> CpuInfo()
{
    std::vector<Row> rows;
    for (const auto& c : CpuBlocks()) {
        auto get = [&](const char* key) {
            const auto it = c.find(key);
            return it == c.end() ? std::string() : it->second;
        };
        // On some architectures the file ends with a block about the board rather than a
        // processor; it has no processor number and makes no row.
        if (get("processor").empty())
            continue;
        rows.push_back(Row{IntOrNone(get("processor")), TextOrNone(get("vendor_id")), TextOrNone(get("model name")),
                           TextOrNone(get("cpu MHz")), TextOrNone(get("cache size")), IntOrNone(get("physical id")),
                           IntOrNone(get("core id")), IntOrNone(get("cpu cores"))});
    }
    return rows;
}

std::vector<Row> MemoryInfo()
{
    const auto m = Colons(Lines(ReadFile("/proc/meminfo")));
    if (m.empty())
        return {};
    Row row;
    // The order of the keys is the order of the columns of memory_info, so a key added here needs
    // its column at the same place. A key the kernel does not report gives NULL and keeps the
    // later values in position.
    for (const char* key : {"MemTotal", "MemFree", "MemAvailable", "Buffers", "Cached", "SwapCached", "Active",
                            "Inactive", "SwapTotal", "SwapFree"}) {
        bool known = false;
        const int64_t v = MemInfoBytes(m, key, &known);
        row.push_back(known ? Value::Int(v) : Value::None());
    }
    return {row};
}

std::vector<Row> EtcHosts()
{
    std::vector<Row> rows;
    for (std::string line : Lines(ReadFile("/etc/hosts"))) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        std::vector<std::string> w = Words(line);
        if (w.size() < 2)
            continue;
        std::string names;
        for (size_t i = 1; i < w.size(); ++i)
            names += (i > 1 ? " " : "") + w[i];
        rows.push_back(Row{Value::Text(w[0]), Value::Text(names)});
    }
    return rows;
}

std::vector<Row> DnsResolvers()
{
    std::vector<Row> rows;
    int64_t id = 0;
    for (const std::string& line : Lines(ReadFile("/etc/resolv.conf"))) {
        const std::vector<std::string> w = Words(line);
        // The length is tested first, so the first word is there when its first character is read.
        // A keyword without a value makes no row either.
        if (w.size() < 2 || w[0][0] == '#' || w[0][0] == ';')
            continue;
        if (w[0] != "nameserver" && w[0] != "search" && w[0] != "domain" && w[0] != "options")
            continue;
        for (size_t i = 1; i < w.size(); ++i)
            rows.push_back(Row{Value::Int(id++), Value::Text(w[0]), Value::Text(w[i])});
    }
    return rows;
}

// A null address or another family gives an empty string, which the callers store as NULL. The
// buffer has the IPv6 length, which is enough for IPv4 too.
std::string AddressText(const sockaddr* sa)
{
    if (!sa)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof(text));
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof(text));
    return text;
}

// One row per address, not per interface: an interface with two addresses appears twice, and one
// without an IPv4 or IPv6 address not at all.
std::vector<Row> InterfaceAddresses()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return {};
    std::vector<Row> rows;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6))
            continue;
        const bool v4 = a->ifa_addr->sa_family == AF_INET;
        // The broadcast field shares its storage with the peer address of a point-to-point link,
        // so it is a broadcast address only when this flag is set.
        const bool broadcast = v4 && (a->ifa_flags & IFF_BROADCAST);
        rows.push_back(Row{TextOrNone(a->ifa_name ? a->ifa_name : ""), TextOrNone(AddressText(a->ifa_addr)),
                           TextOrNone(AddressText(a->ifa_netmask)),
                           broadcast ? TextOrNone(AddressText(a->ifa_broadaddr)) : Value::None(),
                           Value::Text(v4 ? "ipv4" : "ipv6")});
    }
    // The rows hold their own copies of the strings by now, so the list can go.
    freeifaddrs(list);
    return rows;
}

std::vector<std::string> DirNames(const std::string& path)
{
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (!d)
        return names;
    while (dirent* e = readdir(d)) {
        // Leaves out "." and ".." along with hidden entries.
        if (e->d_name[0] != '.')
            names.emplace_back(e->d_name);
    }
    closedir(d);
    // readdir gives no fixed order, so sorting makes the answers repeatable. Names compare as
    // text, which puts "10" before "9".
    std::sort(names.begin(), names.end());
    return names;
}

// Lists interfaces with or without an address. Some attributes cannot be read in some states, the
// speed of a link that is down for one; ReadFile then returns nothing and the column is NULL.
std::vector<Row> InterfaceDetails()
{
    std::vector<Row> rows;
    for (const std::string& name : DirNames("/sys/class/net")) {
        const std::string base = "/sys/class/net/" + name + "/";
        rows.push_back(Row{Value::Text(name), TextOrNone(ReadLine(base + "address")), IntOrNone(ReadLine(base + "type")),
                           IntOrNone(ReadLine(base + "mtu")), TextOrNone(ReadLine(base + "operstate")),
                           IntOrNone(ReadLine(base + "speed"))});
    }
    return rows;
}

std::string HexAddress(const std::string& hex)
{
    int64_t v = 0;
    // Eight hex digits are one IPv4 address. On a little-endian machine "0100007F" becomes the
    // number 0x0100007F, whose bytes in memory are 7F 00 00 01, printed as 127.0.0.1.
    if (hex.size() != 8 || !ToInt(hex, &v, 16))
        return {};
    in_addr a{};
    a.s_addr = static_cast<uint32_t>(v); // the kernel writes it in network order, read as host order
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

std::vector<Row> Routes()
{
    std::vector<Row> rows;
    const std::vector<std::string> lines = Lines(ReadFile("/proc/net/route"));
    // Starts at 1 because the first line holds the headings.
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> w = Words(lines[i]);
        if (w.size() < 11)
            continue;
        int64_t flags = 0;
        // The flags are written in hex without a prefix, so "0003" gives 3. Text that does not
        // parse leaves 0 here, not NULL.
        ToInt(w[3], &flags, 16);
        rows.push_back(Row{TextOrNone(HexAddress(w[1])), TextOrNone(HexAddress(w[7])), TextOrNone(HexAddress(w[2])),
                           Value::Text(w[0]), Value::Int(flags), IntOrNone(w[6]), IntOrNone(w[8])});
    }
    return rows;
}

std::vector<Row> BlockDevices()
{
    std::vector<Row> rows;
    for (const std::string& name : DirNames("/sys/class/block")) {
        const std::string base = "/sys/class/block/" + name + "/";
        // Only partitions have a file named partition, so its content serves as the test. Whatever
        // lacks it is called a disk, loop devices included.
        const bool partition = !ReadLine(base + "partition").empty();
        std::string parent;
        if (partition) {
            char target[4096] = {};
            // The entry is a symbolic link whose target ends in the disk and then the partition.
            // readlink adds no terminator, so the length it returns must be used.
            const ssize_t n = readlink(("/sys/class/block/" + name).c_str(), target, sizeof(target) - 1);
            if (n > 0) {
                std::string t(target, static_cast<size_t>(n));
                const size_t last = t.rfind('/');
                const size_t before = last == std::string::npos ? std::string::npos : t.rfind('/', last - 1);
                // The parent is the piece between the last two slashes. For "../../block/sda/sda1"
                // the slashes are at 11 and 15, which gives 3 characters from 12 on: "sda".
                if (before != std::string::npos)
                    parent = t.substr(before + 1, last - before - 1);
            }
        }
        int64_t sectors = 0;
        const bool sized = ToInt(ReadLine(base + "size"), &sectors);
        // A partition has no device directory and no removable file of its own, so these are read
        // from its parent disk.
        const std::string device = partition ? "/sys/class/block/" + parent + "/device/" : base + "device/";
        // The kernel counts the size in units of 512 bytes whatever the sector size of the device,
        // so 2048 gives 1048576 bytes.
        rows.push_back(Row{Value::Text(name), TextOrNone(parent), sized ? Value::Int(sectors * 512) : Value::None(),
                           TextOrNone(ReadLine(device + "model")), TextOrNone(ReadLine(device + "vendor")),
                           Value::Text(partition ? "partition" : "disk"),
                           IntOrNone(ReadLine((partition ? "/sys/class/block/" + parent + "/" : base) + "removable")),
                           IntOrNone(ReadLine(base + "ro"))});
    }
    return rows;
}

// The octal escapes of /proc/mounts (\040 for a blank).
std::string Unescape(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Needs three characters behind the backslash; a shorter rest is copied as it stands.
        if (s[i] == '\\' && i + 3 < s.size()) {
            const std::string digits = s.substr(i + 1, 3);
            int64_t v = 0;
            // A value above 255 fits no byte, so \777 (511) stays unchanged. For "a\040b" the
            // value is 32, which gives "a b".
            if (digits.size() == 3 && ToInt(digits, &v, 8) && v < 256) {
                out.push_back(static_cast<char>(v));
                // Skips the three digits; the loop's own step takes care of the backslash.
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::vector<Row> Mounts()
{
    std::vector<Row> rows;
    for (const std::string& line : Lines(ReadFile("/proc/self/mounts"))) {
        // The line is split while the blanks inside a path are still escaped. Unescaping first
        // would tear "/mnt/my\040disk" into two fields.
        const std::vector<std::string> w = Words(line);
        if (w.size() < 4)
            continue;
        const std::string path = Unescape(w[1]);
        struct statvfs st {};
        const bool known = statvfs(path.c_str(), &st) == 0;
        // A mount that cannot be examined keeps its row, with NULL in the number columns. The
        // block counts are in units of f_frsize, so the bytes are blocks times blocks_size.
        auto n = [&](uint64_t v) { return known ? Value::Int(static_cast<int64_t>(v)) : Value::None(); };
        rows.push_back(Row{Value::Text(Unescape(w[0])), Value::Text(path), Value::Text(w[2]), Value::Text(w[3]),
                           n(st.f_frsize), n(st.f_blocks), n(st.f_bfree), n(st.f_bavail), n(st.f_files),
                           n(st.f_ffree)});
    }
    return rows;
}

std::vector<Row> Processes()
{
    std::vector<Row> rows;
    for (const std::string& entry : DirNames("/proc")) {
        int64_t pid = 0;
        // The numbered entries of /proc are the processes; other names, such as meminfo, fail to
        // parse and are passed over.
        if (!ToInt(entry, &pid))
            continue;
        const std::string base = "/proc/" + entry + "/";
        const auto status = Colons(Lines(ReadFile(base + "status")));
        // A process may end between the listing and this read, and it then gets no row.
        if (status.empty())
            continue;
        auto get = [&](const char* key) {
            const auto it = status.find(key);
            return it == status.end() ? std::string() : it->second;
        };
        // The first word is the part wanted from each of these fields: "S (sleeping)" gives S, and
        // the Uid and Gid lines start with the real id, before the effective one.
        auto first = [](const std::string& s) {
            const std::vector<std::string> w = Words(s);
            return w.empty() ? std::string() : w[0];
        };
        char exe[4096] = {};
        // The link cannot be read for kernel threads or, without the rights, for processes of
        // other users; the path is then NULL.
        const ssize_t n = readlink((base + "exe").c_str(), exe, sizeof(exe) - 1);
        bool known = false;
        // Wraps the one value in a map so that MemInfoBytes can convert it. Kernel threads have no
        // VmRSS line, which leaves the column NULL.
        std::map<std::string, std::string> rss{{"VmRSS", get("VmRSS")}};
        const int64_t resident = MemInfoBytes(rss, "VmRSS", &known);
        rows.push_back(Row{Value::Int(pid), TextOrNone(get("Name")), n > 0 ? Value::Text(std::string(exe, n)) : Value::None(),
                           TextOrNone(first(get("State"))), IntOrNone(get("PPid")), IntOrNone(first(get("Uid"))),
                           IntOrNone(first(get("Gid"))), IntOrNone(get("Threads")),
                           known ? Value::Int(resident) : Value::None()});
    }
    return rows;
}

std::vector<Row> Users()
{
    std::vector<Row> rows;
    setpwent();
    // getpwent may reuse its storage on the next call, so the strings are copied into the row at
    // once. The password field must stay out of the row, or the database would no longer be free
    // of secrets.
    while (passwd* p = getpwent()) {
        rows.push_back(Row{Value::Int(p->pw_uid), Value::Int(p->pw_gid), TextOrNone(p->pw_name ? p->pw_name : ""),
                           TextOrNone(p->pw_gecos ? p->pw_gecos : ""), TextOrNone(p->pw_dir ? p->pw_dir : ""),
                           TextOrNone(p->pw_shell ? p->pw_shell : "")});
        // The accounts may come from a directory service as well as from /etc/passwd, so their
        // number has no natural bound.
        if (rows.size() >= 100000)
            break;
    }
    endpwent();
    return rows;
}

std::vector<Row> Groups()
{
    std::vector<Row> rows;
    setgrent();
    // Works like Users, with the same cap. The members of a group are not part of the row.
    while (group* g = getgrent()) {
        rows.push_back(Row{Value::Int(g->gr_gid), TextOrNone(g->gr_name ? g->gr_name : "")});
        if (rows.size() >= 100000)
            break;
    }
    endgrent();
    return rows;
}

std::vector<Row> LoggedInUsers()
{
    std::vector<Row> rows;
    setutxent();
    while (utmpx* u = getutxent()) {
        // Keeps sessions and terminals waiting for a login; records such as boot times and ended
        // sessions are passed over.
        if (u->ut_type != USER_PROCESS && u->ut_type != LOGIN_PROCESS)
            continue;
        // These fields have a fixed size and may fill it without a terminator, so the length is
        // searched for only within the field.
        auto field = [](const char* s, size_t size) { return std::string(s, strnlen(s, size)); };
        rows.push_back(Row{Value::Text(u->ut_type == USER_PROCESS ? "user" : "login"),
                           TextOrNone(field(u->ut_user, sizeof(u->ut_user))),
                           TextOrNone(field(u->ut_line, sizeof(u->ut_line))),
                           TextOrNone(field(u->ut_host, sizeof(u->ut_host))),
                           Value::Int(static_cast<int64_t>(u->ut_tv.tv_sec)), Value::Int(u->ut_pid)});
        if (rows.size() >= 100000)
            break;
    }
    endutxent();
    return rows;
}

// Built once, on the first call, and shared by the list of names and the filling. The entries have
// to stay in alphabetical order, since KytSysQuery_TableNames returns them as they stand without
// sorting.
const std::vector<Table>& Tables()
{
    static const std::vector<Table> tables = {
        {"block_devices",
         {{"name", false}, {"parent", false}, {"size", true}, {"model", false}, {"vendor", false}, {"type", false},
          {"removable", true}, {"read_only", true}},
         BlockDevices},
        {"cpu_info",
         {{"processor", true}, {"vendor", false}, {"model", false}, {"mhz", false}, {"cache_size", false},
          {"physical_id", true}, {"core_id", true}, {"cores", true}},
         CpuInfo},
        {"dns_resolvers", {{"id", true}, {"type", false}, {"address", false}}, DnsResolvers},
        {"etc_hosts", {{"address", false}, {"hostnames", false}}, EtcHosts},
        {"groups", {{"gid", true}, {"groupname", false}}, Groups},
        {"interface_addresses",
         {{"interface", false}, {"address", false}, {"mask", false}, {"broadcast", false}, {"type", false}},
         InterfaceAddresses},
        {"interface_details",
         {{"interface", false}, {"mac", false}, {"type", true}, {"mtu", true}, {"state", false}, {"speed", true}},
         InterfaceDetails},
        {"kernel_info", {{"name", false}, {"release", false}, {"version", false}, {"arguments", false}}, KernelInfo},
        {"load_average", {{"period", false}, {"average", false}}, LoadAverage},
        {"logged_in_users",
         {{"type", false}, {"user", false}, {"tty", false}, {"host", false}, {"time", true}, {"pid", true}},
         LoggedInUsers},
        {"memory_info",
         {{"memory_total", true}, {"memory_free", true}, {"memory_available", true}, {"buffers", true},
          {"cached", true}, {"swap_cached", true}, {"active", true}, {"inactive", true}, {"swap_total", true},
          {"swap_free", true}},
         MemoryInfo},
        {"mounts",
         {{"device", false}, {"path", false}, {"type", false}, {"flags", false}, {"blocks_size", true},
          {"blocks", true}, {"blocks_free", true}, {"blocks_available", true}, {"inodes", true},
          {"inodes_free", true}},
         Mounts},
        {"os_version",
         {{"name", false}, {"version", false}, {"major", true}, {"minor", true}, {"patch", true}, {"platform", false},
          {"platform_like", false}, {"codename", false}, {"pretty_name", false}, {"arch", false}},
         OsVersion},
        {"processes",
         {{"pid", true}, {"name", false}, {"path", false}, {"state", false}, {"parent", true}, {"uid", true},
          {"gid", true}, {"threads", true}, {"resident_size", true}},
         Processes},
        {"routes",
         {{"destination", false}, {"gateway", false}, {"netmask", false}, {"interface", false}, {"flags", true},
          {"metric", true}, {"mtu", true}},
         Routes},
        {"system_info",
         {{"hostname", false}, {"cpu_type", false}, {"cpu_brand", false}, {"cpu_physical_cores", true},
          {"cpu_logical_cores", true}, {"physical_memory", true}, {"hardware_vendor", false},
          {"hardware_model", false}, {"board_vendor", false}, {"board_model", false}},
         SystemInfo},
        {"uptime", {{"days", true}, {"hours", true}, {"minutes", true}, {"seconds", true}, {"total_seconds", true}},
         Uptime},
        {"users",
         {{"uid", true}, {"gid", true}, {"username", false}, {"description", false}, {"directory", false},
          {"shell", false}},
         Users},
    };
    return tables;
}

} // namespace

std::vector<std::string> KytSysQuery_TableNames()
{
    std::vector<std::string> names;
    for (const Table& t : Tables())
        names.emplace_back(t.name);
    return names;
}

int KytSysQueryDb_Collect(KytSysQueryDb* db, std::string* error)
{
    // A table without rows is still created, so asking for it gives an empty array and not an
    // error. The first table that cannot be added ends the filling, and its reason is already in
    // *error.
    for (const Table& t : Tables()) {
        if (KytSysQueryDb_AddTable(db, t.name, t.columns, t.rows(), error) != 1)
            return -1;
    }
    return 1;
}
