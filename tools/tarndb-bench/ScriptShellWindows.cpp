// The Windows body of ScriptShell.cpp: CreateProcess with no shell between, the
// words quoted so that the run-time of the program started splits them back.

#include "ScriptShell.h"

#include <windows.h>

namespace {

// One argument as CommandLineToArgvW and the C run-times read it: backslashes
// count only before a quote.
void appendQuoted(std::string& line, const std::string& word)
{
    if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string::npos) {
        line += word;
        return;
    }
    line += '"';
    for (std::size_t i = 0;; ++i) {
        std::size_t slashes = 0;
        while (i < word.size() && word[i] == '\\') {
            ++i;
            ++slashes;
        }
        if (i == word.size()) {
            line.append(slashes * 2, '\\');
            break;
        }
        // Twice the backslashes plus one: the pairs read back as the originals and the odd one
        // makes the quote literal, so one backslash and a quote become three and a quote.
        if (word[i] == '"')
            line.append(slashes * 2 + 1, '\\');
        else
            line.append(slashes, '\\');
        line += word[i];
    }
    line += '"';
}

std::string lastError()
{
    // Stays an empty string if no message can be formatted.
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, GetLastError(), 0, text,
                   sizeof text, nullptr);
    return text;
}

} // namespace

bool runScriptShell(const std::vector<std::string>& words, std::string* output, std::string& error)
{
    std::string line;
    for (const std::string& w : words) {
        if (!line.empty())
            line += ' ';
        appendQuoted(line, w);
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    STARTUPINFOA start{};
    start.cb = sizeof start;
    if (output != nullptr) {
        if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
            error = words[0] + ": could not run shell command: " + lastError();
            return false;
        }
        // The pipe was made with both ends inheritable; the child should get the write end alone.
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        start.dwFlags = STARTF_USESTDHANDLES;
        start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        start.hStdOutput = writeEnd;
        start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION child{};
    // With no application name, the program is taken from the first word of the line and searched
    // for. Handles are inherited only when there is a pipe to pass on.
    const BOOL started =
        CreateProcessA(nullptr, &line[0], nullptr, nullptr, output != nullptr, 0, nullptr, nullptr, &start, &child);
    // The child has its own copy by now; with this one open, ReadFile would not see the pipe end.
    if (writeEnd != nullptr)
        CloseHandle(writeEnd);
    if (!started) {
        if (readEnd != nullptr)
            CloseHandle(readEnd);
        error = words[0] + ": could not launch shell command: " + lastError();
        return false;
    }
    if (output != nullptr) {
        char buffer[4096];
        DWORD got = 0;
        // Once the last writer has closed, ReadFile fails, which is the normal end of this loop.
        while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0)
            output->append(buffer, got);
        CloseHandle(readEnd);
    }
    WaitForSingleObject(child.hProcess, INFINITE);
    // Starts as a failure, so an exit code that cannot be read is not taken for success.
    DWORD status = 1;
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    if (output == nullptr && status != 0) {
        error = words[0] + ": could not launch shell command";
        return false;
    }
    return true;
}
