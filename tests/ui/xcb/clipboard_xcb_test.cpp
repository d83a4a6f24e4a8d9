// The clipboard against another X client: xclip reads what we put on the
// CLIPBOARD selection, and we read what xclip puts there.
#include "platform/ui/shell.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace kyt::win;

namespace {

// One text in the two encodings the first test compares: UTF-16 for the clipboard block, UTF-8 for
// the bytes xclip prints. The arrow U+2192 takes three bytes in UTF-8 (e2 86 92) and the two
// German letters two each, so neither a raw copy nor a Latin-1 conversion would match.
const std::u16string kText = u"xclip \u2192 Gr\u00fc\u00dfe";
// The literal is split before the last letter because a hex escape takes every hex digit that
// follows: "\x9fe" would be read as one escape, not as the byte 9f and an "e".
const std::string kUtf8 = "xclip \xe2\x86\x92 Gr\xc3\xbc\xc3\x9f"
                          "e";

// xclip with these arguments; its stdin gets `input`, its stdout comes back.
class Xclip {
public:
    Xclip(const std::vector<std::string>& args, const std::string& input)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // If the child kept this write end, xclip would hold its own stdin open and never see
            // the end of its input.
            close(in[1]);
            close(out[0]);
            std::vector<char*> argv{const_cast<char*>("xclip")};
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp("xclip", argv.data());
            // Reached only when execvp fails. The status 127 makes Finish return false, and _exit
            // skips the exit handlers and stdio buffers that fork copied from the test process.
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        if (!input.empty() && write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
            ADD_FAILURE() << "write to xclip";
        // Closing the last write end is the end of file that tells xclip its input is complete.
        close(in[1]);
        out_ = out[0];
        // Drain must return when the pipe is empty for now; a blocking read would stop the event
        // loop that xclip is waiting on for its answer.
        fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    ~Xclip()
    {
        // Once Finish has reaped the child, its pid may belong to another process, so it is not
        // signalled again.
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }
    // Serves our own X events while xclip runs (it asks us for the selection).
    bool Finish(int timeoutMs)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            Drain();
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                done_ = true;
                // Output written between the last Drain and the exit is still in the pipe and is
                // collected here.
                Drain();
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return false;
    }
    const std::string& Output() const { return output_; }

private:
    void Drain()
    {
        char buf[256];
        ssize_t n;
        // Ends on 0 (xclip closed its end) as well as on -1 (nothing to read yet).
        while ((n = read(out_, buf, sizeof(buf))) > 0)
            output_.append(buf, static_cast<size_t>(n));
    }
    pid_t pid_ = -1;
    int out_ = -1;
    bool done_ = false;
    std::string output_;
};

std::u16string ReadClipboard()
{
    std::u16string text;
    // The marker equals no expected text, so a caller that polls just tries again.
    if (!OpenClipboard(nullptr))
        return u"(not open)";
    if (auto data = static_cast<HGLOBAL>(GetClipboardData(CF_UNICODETEXT))) {
        text = static_cast<const char16_t*>(GlobalLock(data));
        GlobalUnlock(data);
    }
    CloseClipboard();
    return text;
}

TEST(UiXcbClipboard, XclipReadsOurText)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    HGLOBAL block = GlobalAlloc(GHND, (kText.size() + 1) * sizeof(WCHAR));
    std::memcpy(GlobalLock(block), kText.c_str(), (kText.size() + 1) * sizeof(WCHAR));
    GlobalUnlock(block);
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    // By the Win32 contract an accepted block belongs to the clipboard, so the test does not free
    // it.
    ASSERT_EQ(SetClipboardData(CF_UNICODETEXT, block), block);
    CloseClipboard();

    Xclip reader({"-o", "-selection", "clipboard"}, "");
    ASSERT_TRUE(reader.Finish(30000)) << "xclip did not finish";
    EXPECT_EQ(reader.Output(), kUtf8);
}

TEST(UiXcbClipboard, WeReadXclipsText)
{
    // -quiet keeps xclip in the foreground, serving the selection until it is stopped.
    // Another text than the first test's, which this process may still own.
    const std::string sent = "from xclip: \xc3\xa9t\xc3\xa9";
    const std::u16string expected = u"from xclip: \u00e9t\u00e9";
    // Finish is not called on this one: it runs until the destructor stops it, which must come
    // after the polling below.
    Xclip writer({"-i", "-selection", "clipboard", "-quiet"}, sent);
    std::u16string got;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            got = ReadClipboard();
            return got == expected;
        },
        30000));
    EXPECT_TRUE(got == expected);
}

} // namespace
