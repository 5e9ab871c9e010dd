#include "PgConnectOptions.h"

#include "PgErrors.h"

#include "tarndbmgr/SAException.h"
#include "tarndbmgr/TarnCompat.h"

#include <libpq-fe.h>

#include <cstring>

namespace pgbackend {
namespace {

bool startsWith(const std::string& s, const char* prefix)
{
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

void wipe(std::string& s)
{
    if (!s.empty())
        TarnCompat::secureFill(&s[0], s.size());
}

} // namespace

PgConnectOptions::PgConnectOptions(const SAConnectParams& params)
{
    addServer(params.server);
    addParsed(params.extra, "extra");
    if (!params.database.empty())
        add("dbname", params.database);
    if (!params.user.empty())
        add("user", params.user);
    if (params.timeoutSeconds > 0)
        add("connect_timeout", std::to_string(params.timeoutSeconds));
    if (params.utf8)
        add("client_encoding", "UTF8");
    add("fallback_application_name", "tarndbmgr");

    // Pointers are taken only now: m_Settings no longer grows.
    for (const auto& kv : m_Settings) {
        m_Keys.push_back(kv.first.c_str());
        m_Values.push_back(kv.second.c_str());
    }
    if (!params.password.empty()) {
        m_Keys.push_back("password");
        m_Values.push_back(params.password.reveal().c_str());
    }
    m_Keys.push_back(nullptr);
    m_Values.push_back(nullptr);
}

PgConnectOptions::~PgConnectOptions()
{
    for (auto& kv : m_Settings)
        if (kv.first == "password")
            wipe(kv.second);
}

const char* PgConnectOptions::value(const char* keyword) const
{
    const char* found = nullptr;
    for (std::size_t i = 0; m_Keys[i] != nullptr; ++i)
        if (std::strcmp(m_Keys[i], keyword) == 0)
            found = m_Values[i];
    return found;
}

void PgConnectOptions::add(const char* keyword, const std::string& value)
{
    m_Settings.emplace_back(keyword, value);
}

void PgConnectOptions::addParsed(const std::string& conninfo, const char* what)
{
    if (conninfo.find_first_not_of(" \t\r\n") == std::string::npos)
        return;
    char* err = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &err);
    if (options == nullptr) {
        std::string text = std::string("postgres: bad ") + what + ": " +
                           (err ? trimmed(err) : std::string("out of memory"));
        PQfreemem(err);
        throw SAException(SA_Err_Connection, 0, -1, SAString(text));
    }
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (o->val == nullptr)
            continue;
        add(o->keyword, o->val);
        if (std::strcmp(o->keyword, "password") == 0)
            TarnCompat::secureFill(o->val, std::strlen(o->val));
    }
    PQconninfoFree(options);
}

void PgConnectOptions::addServer(const std::string& server)
{
    if (startsWith(server, "postgres://") || startsWith(server, "postgresql://")) {
        addParsed(server, "server URI");
        return;
    }
    if (server.empty())
        return;
    // host, host:port, [v6-address]:port; a bare v6 address or a socket folder is all host.
    std::string host = server, port;
    if (server[0] == '[') {
        const std::size_t close = server.find(']');
        if (close != std::string::npos) {
            host = server.substr(1, close - 1);
            if (close + 1 < server.size() && server[close + 1] == ':')
                port = server.substr(close + 2);
        }
    } else if (server[0] != '/') {
        const std::size_t colon = server.find(':');
        if (colon != std::string::npos && server.find(':', colon + 1) == std::string::npos) {
            host = server.substr(0, colon);
            port = server.substr(colon + 1);
        }
    }
    if (!host.empty())
        add("host", host);
    if (!port.empty())
        add("port", port);
}

} // namespace pgbackend
