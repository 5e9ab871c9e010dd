#include "PgSecretMask.h"

#include <cctype>
#include <cstring>

namespace pgbackend {
namespace {

const char kMask[] = "***";
// A secret this short is hidden only where it stands quoted, as libpq quotes a
// bad component: masking every "ab" in a message would garble it.
const std::size_t kMinBareSecret = 3;

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Where the URI that starts its authority at `from` ends: at a blank or a quote,
// which is where libpq's messages end the URIs they quote.
std::size_t uriEnd(const std::string& s, std::size_t from)
{
    std::size_t i = from;
    while (i < s.size() && !isBlank(s[i]) && s[i] != '"')
        ++i;
    return i;
}

// [begin, end) of the password in the user-info part of the URI whose authority
// starts at `from`, or begin == end when it has none. The last '@' is taken, so
// that an unescaped '@' in a password is hidden with it.
std::pair<std::size_t, std::size_t> uriPassword(const std::string& s, std::size_t from)
{
    const std::size_t end = uriEnd(s, from);
    const std::size_t at = s.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < from)
        return {from, from};
    const std::size_t colon = s.find(':', from);
    if (colon == std::string::npos || colon >= at)
        return {from, from};
    return {colon + 1, at};
}

// [begin, end) of the value of the password keyword at `key`, or begin == end.
std::pair<std::size_t, std::size_t> keywordValue(const std::string& s, std::size_t key)
{
    std::size_t i = key + std::strlen("password");
    while (i < s.size() && isBlank(s[i]))
        ++i;
    if (i >= s.size() || s[i] != '=')
        return {i, i};
    ++i;
    while (i < s.size() && isBlank(s[i]))
        ++i;
    const std::size_t begin = i;
    if (i < s.size() && s[i] == '\'') {
        // A quoted conninfo value ends at the next unescaped quote.
        for (++i; i < s.size() && s[i] != '\''; ++i)
            if (s[i] == '\\' && i + 1 < s.size())
                ++i;
        return {begin, i < s.size() ? i + 1 : i};
    }
    while (i < s.size() && !isBlank(s[i]) && s[i] != '"')
        ++i;
    return {begin, i};
}

// True when the keyword at `key` is a word of its own, not the tail of another one.
bool standsAlone(const std::string& s, std::size_t key)
{
    if (key == 0)
        return true;
    const char before = s[key - 1];
    return !std::isalnum(static_cast<unsigned char>(before)) && before != '_';
}

// Each password range of source, in URI and keyword form.
template <typename Visit>
void forEachPassword(const std::string& s, Visit visit)
{
    for (std::size_t scheme = s.find("://"); scheme != std::string::npos; scheme = s.find("://", scheme + 3)) {
        const auto pw = uriPassword(s, scheme + 3);
        if (pw.first < pw.second)
            visit(pw.first, pw.second);
    }
    for (std::size_t key = s.find("password"); key != std::string::npos; key = s.find("password", key + 1)) {
        if (!standsAlone(s, key))
            continue;
        const auto value = keywordValue(s, key);
        if (value.first >= value.second)
            continue;
        visit(value.first, value.second);
        // In a URI query the value ends at the next parameter.
        const std::size_t amp = s.find('&', value.first);
        if (amp != std::string::npos && amp < value.second)
            visit(value.first, amp);
    }
}

// Masks every place where secret (n bytes, not copied) stands in text.
void maskOccurrences(std::string& text, const char* secret, std::size_t n)
{
    if (n == 0)
        return;
    for (std::size_t at = text.find(secret, 0, n); at != std::string::npos; at = text.find(secret, at, n)) {
        const bool quoted = at > 0 && text[at - 1] == '"' && at + n < text.size() && text[at + n] == '"';
        if (!quoted && n < kMinBareSecret) {
            at += n;
            continue;
        }
        text.replace(at, n, kMask);
        at += sizeof kMask - 1;
    }
}

} // namespace

std::string maskSecrets(std::string text, const std::string& source)
{
    forEachPassword(source, [&](std::size_t b, std::size_t e) { maskOccurrences(text, source.data() + b, e - b); });
    // What remains is masked by its form; the ranges move as text shrinks, so find them again each time.
    for (std::size_t scheme = text.find("://"); scheme != std::string::npos;
         scheme = text.find("://", scheme + 3)) {
        const auto pw = uriPassword(text, scheme + 3);
        if (pw.first < pw.second && text.compare(pw.first, pw.second - pw.first, kMask) != 0)
            text.replace(pw.first, pw.second - pw.first, kMask);
    }
    for (std::size_t key = text.find("password"); key != std::string::npos; key = text.find("password", key + 1)) {
        if (!standsAlone(text, key))
            continue;
        const auto value = keywordValue(text, key);
        if (value.first < value.second && text.compare(value.first, value.second - value.first, kMask) != 0)
            text.replace(value.first, value.second - value.first, kMask);
    }
    return text;
}

} // namespace pgbackend
