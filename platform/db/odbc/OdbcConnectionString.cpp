/*
 * Builds the connection string in a fixed order (server, database, user, password, extra) in a
 * single buffer and overwrites it on destruction. Attributes pass through appendAttribute, which
 * adds the separator and braces where the value needs them; a server string with '=' and the extra
 * text go in unescaped.
 */
#include "OdbcConnectionString.h"

#include "tarndbmgr/TarnCompat.h"

#include <cstring>

namespace {

bool needsBraces(const std::string& value)
{
    // Must come first: front and back are undefined on an empty string.
    if (value.empty())
        return false;
    if (value.front() == ' ' || value.back() == ' ')
        return true;
    return value.find_first_of(";{}") != std::string::npos;
}

// Room for value written braced with every character doubled.
std::size_t worstCase(const std::string& value) { return 2 * value.size() + 2; }

// Adds no separator at the start or after an existing one, so a server string that already ends in
// ';' gets no second.
void appendSeparated(std::string& out)
{
    if (!out.empty() && out.back() != ';')
        out += ';';
}

} // namespace

OdbcConnectionString::OdbcConnectionString(const SAConnectParams& params)
{
    // The keys and separators added below take at most 26 characters, which the spare 64 in the
    // sum covers. A new attribute must be added to that sum too.
    const std::string& password = params.password.reveal();
    // Sized once so that no reallocation leaves a partial copy of the password behind.
    m_Text.reserve(worstCase(params.server) + worstCase(params.database) + worstCase(params.user) +
                   worstCase(password) + params.extra.size() + 64);

    if (params.server.find('=') != std::string::npos)
        m_Text += params.server;
    else if (!params.server.empty())
        appendAttribute("DSN", params.server);
    if (!params.database.empty() && params.client != SA_Client_Oracle)
        appendAttribute("Database", params.database);
    if (!params.user.empty())
        appendAttribute("UID", params.user);
    if (!password.empty())
        appendAttribute("PWD", password);

    // Leading separators and blanks are dropped; extra text made only of them adds nothing.
    std::size_t start = params.extra.find_first_not_of("; ");
    if (start != std::string::npos) {
        appendSeparated(m_Text);
        m_Text.append(params.extra, start, std::string::npos);
    }
    appendSeparated(m_Text);
}

OdbcConnectionString::~OdbcConnectionString()
{
    if (!m_Text.empty())
        TarnCompat::secureFill(&m_Text[0], m_Text.size());
}

void OdbcConnectionString::appendAttribute(const char* key, const std::string& value)
{
    appendSeparated(m_Text);
    m_Text += key;
    m_Text += '=';
    if (!needsBraces(value)) {
        m_Text += value;
        return;
    }
    m_Text += '{';
    // For example, a}b becomes {a}}b} and a;b becomes {a;b}.
    for (char c : value) {
        m_Text += c;
        if (c == '}')
            m_Text += '}';
    }
    m_Text += '}';
}
