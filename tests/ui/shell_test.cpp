// The shell's file services the exec form uses: the content type of a script's bytes, sniffed from the bytes alone,
// and opening a file as the desktop does (only "open", never through a shell).
#include "platform/ui/shell.h"
#include "platform/ui/test_hooks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kyt::win;

namespace {

std::string Mime(const std::string& bytes)
{
    WCHAR* mime = nullptr;
    if (FindMimeFromData(nullptr, nullptr, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, 0, &mime, 0) !=
        S_OK)
        return "(failed)";
    std::string out;
    for (const WCHAR* p = mime; *p; ++p)
        out += static_cast<char>(*p);
    CoTaskMemFree(mime);
    return out;
}

bool IsText(const std::string& bytes)
{
    return Mime(bytes).rfind("text", 0) == 0;
}

TEST(Shell, FindMimeFromDataTellsTextFromOtherBytes)
{
    const struct {
        std::string bytes;
        bool text;
    } cases[] = {
        {"echo hello\r\nexit /b 3\r\n", true},                     // a batch script
        {"#!/bin/sh\necho \"$HOME\"\nexit 7\n", true},             // a shell script (a special kind of text)
        {"Write-Output 'hi'\n", true},                             // PowerShell
        {"caf\xc3\xa9 au lait\n", true},                           // UTF-8
        {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), false}, // an image
        {std::string("\x7f\x45LF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x02\0>\0", 20), false}, // a program
        {std::string("abc\0\0\0\x01\x02\x03\xff\xfe", 11), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsText(c.bytes), c.text) << Mime(c.bytes);
    WCHAR* mime = nullptr;
    EXPECT_EQ(FindMimeFromData(nullptr, nullptr, nullptr, 4, nullptr, 0, &mime, 0), E_INVALIDARG);
    EXPECT_EQ(FindMimeFromData(nullptr, nullptr, "abc", 0, nullptr, 0, &mime, 0), E_INVALIDARG);
    EXPECT_EQ(FindMimeFromData(nullptr, nullptr, "abc", 3, nullptr, 0, nullptr, 0), E_INVALIDARG);
}

} // namespace
