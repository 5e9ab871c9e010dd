/*
 * Cuts SQL text into statements, from a string or a whole file. One pass fills a buffer, taking
 * quoted text whole and putting white space in place of comments; each ';' outside them, and the
 * end of the text, hands the buffer over.
 */
#include "SqlScript.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace {

bool blank(const std::string& s)
{
    for (char c : s)
        if (!std::isspace(static_cast<unsigned char>(c)))
            return false;
    return true;
}

std::string trimmed(const std::string& s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

} // namespace

std::vector<std::string> splitSqlStatements(const std::string& text)
{
    std::vector<std::string> out;
    std::string current;
    // Blank buffers are dropped, so ";;" or a ';' at the end adds no empty statement.
    auto finish = [&]() {
        if (!blank(current))
            out.push_back(trimmed(current));
        current.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (c == '\'' || c == '"') {
            // A doubled quote inside stays part of the string.
            std::size_t j = i + 1;
            for (; j < text.size(); ++j) {
                if (text[j] == c) {
                    if (j + 1 < text.size() && text[j + 1] == c)
                        ++j;
                    else
                        break;
                }
            }
            // Without a closing quote j equals text.size(): append stops at the end of the text
            // and the loop ends.
            current.append(text, i, j - i + 1);
            i = j;
        } else if (c == '-' && next == '-') {
            std::size_t end = text.find('\n', i);
            i = end == std::string::npos ? text.size() : end;
            // The loop steps over the newline that ended the comment, so one is added here to keep
            // the words around it apart.
            current += '\n';
        } else if (c == '/' && next == '*') {
            std::size_t end = text.find("*/", i + 2);
            i = end == std::string::npos ? text.size() : end + 1;
            current += ' ';
        } else if (c == ';') {
            finish();
        } else {
            current += c;
        }
    }
    finish();
    return out;
}

bool readSqlFile(const std::string& path, std::vector<std::string>& statements, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the workload file " + path;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // Replaces what the caller had in statements, also when the file turns out to hold none.
    statements = splitSqlStatements(text.str());
    if (statements.empty()) {
        error = "the workload file " + path + " holds no SQL statement";
        return false;
    }
    return true;
}
