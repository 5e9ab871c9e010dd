/*
 * Rewrites `?` marks to `$1`, `$2` in a single left-to-right pass that looks at the character at i
 * and picks the kind of token starting there. Quoted text, comments and words are copied whole, so
 * the pass only meets a `?` that stands outside them. `a = ? AND b = '?'` becomes `a = $1 AND b =
 * '?'` with a count of 1. A token left unclosed runs to the end of the text and raises no error.
 */
#include "PgParamMarks.h"

#include <cctype>

namespace pgbackend {
namespace {

bool isIdentStart(char c)
{
    // Bytes from 0x80 up count as letters, which keeps a multi-byte UTF-8 name in one piece. The
    // cast matters because isalpha is undefined for negative char values.
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

bool isIdentChar(char c)
{
    return isIdentStart(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '$';
}

// Length of the dollar-quote opener ($tag$) at i, or 0 when there is none there.
std::size_t dollarTag(const std::string& s, std::size_t i)
{
    std::size_t j = i + 1;
    if (j < s.size() && s[j] == '$')
        return 2;
    if (j >= s.size() || !isIdentStart(s[j]))
        return 0; // $1 and friends are positional parameters
    while (j < s.size() && (isIdentStart(s[j]) || std::isdigit(static_cast<unsigned char>(s[j]))))
        ++j;
    // The length includes both dollar signs: for `$tag$` at i, j stops at i + 4 and the result is
    // 5.
    return j < s.size() && s[j] == '$' ? j - i + 1 : 0;
}

} // namespace

std::string numberParamMarks(const std::string& s, int& count)
{
    std::string out;
    out.reserve(s.size() + 8);
    count = 0;
    std::size_t i = 0;
    const std::size_t n = s.size();

    // Copies s[from, to) to out and moves i there.
    auto copyTo = [&](std::size_t to) {
        out.append(s, i, to - i);
        i = to;
    };

    while (i < n) {
        const char c = s[i];
        const char prev = i > 0 ? s[i - 1] : '\0';
        if (c == '\'') {
            // E'...' takes backslash escapes; a plain constant only doubles quotes.
            const bool escapes = (prev == 'E' || prev == 'e') && !(i > 1 && isIdentChar(s[i - 2]));
            std::size_t j = i + 1;
            while (j < n) {
                if (escapes && s[j] == '\\' && j + 1 < n) {
                    j += 2;
                } else if (s[j] == '\'') {
                    if (j + 1 < n && s[j + 1] == '\'')
                        j += 2;
                    else
                        break;
                } else {
                    ++j;
                }
            }
            copyTo(j < n ? j + 1 : n);
        } else if (c == '"') {
            std::size_t j = i + 1;
            while (j < n && !(s[j] == '"' && !(j + 1 < n && s[j + 1] == '"')))
                j += s[j] == '"' ? 2 : 1;
            copyTo(j < n ? j + 1 : n);
        } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
            std::size_t j = s.find('\n', i);
            // The line feed itself is left for the next turn, which copies it as an ordinary
            // character.
            copyTo(j == std::string::npos ? n : j);
        } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            // Block comments nest in PostgreSQL.
            int depth = 0;
            std::size_t j = i;
            while (j < n) {
                if (s[j] == '/' && j + 1 < n && s[j + 1] == '*') {
                    ++depth;
                    j += 2;
                } else if (s[j] == '*' && j + 1 < n && s[j + 1] == '/') {
                    j += 2;
                    if (--depth == 0)
                        break;
                } else {
                    ++j;
                }
            }
            copyTo(j);
        } else if (c == '$' && !isIdentChar(prev) && dollarTag(s, i) > 0) {
            const std::string tag = s.substr(i, dollarTag(s, i));
            std::size_t end = s.find(tag, i + tag.size());
            // Only the identical tag closes the quote, so `$b$` inside `$a$...$a$` is plain
            // content.
            copyTo(end == std::string::npos ? n : end + tag.size());
        } else if (c == '?') {
            out += '$';
            out += std::to_string(++count);
            ++i;
        } else if (isIdentChar(c)) {
            // A whole word at once, so that a $ inside it never opens a quote.
            std::size_t j = i;
            while (j < n && isIdentChar(s[j]))
                ++j;
            // A `$1` already in the text also passes here unchanged and is not counted.
            copyTo(j);
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

} // namespace pgbackend
