#include "PgConnectOptions.h"

#include "PgErrors.h"
#include "PgSecretMask.h"

#include "tarndbmgr/SAException.h"
#include "tarndbmgr/TarnCompat.h"

#include <libpq-fe.h>

#include <cctype>
#include <cstring>

namespace pgbackend {
namespace {

// TCP keepalives unless the server URI or dbExtra says otherwise: a peer that
// vanished behind a cut network is noticed within idle + interval * count
// seconds instead of the system's two hours. Keepalives only probe an idle
// socket; the user time-out ends a statement whose data the peer stopped
// acknowledging, after as long, instead of the kernel's quarter of an hour.
const char* const kKeepalives[][2] = {
    {"keepalives", "1"},
    {"keepalives_idle", "30"},
    {"keepalives_interval", "10"},
    {"keepalives_count", "3"},
    {"tcp_user_timeout", "60000"},
};

bool startsWith(const std::string& s, const char* prefix)
{
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

void wipe(std::string& s)
{
    if (!s.empty())
        TarnCompat::secureFill(&s[0], s.size());
}

[[noreturn]] void badServer(const std::string& server, const std::string& why)
{
    throw SAException(SA_Err_Connection, 0, -1,
                      SAString(maskSecrets("postgres: bad server \"" + server + "\": " + why, server)));
}

bool isPort(const std::string& p)
{
    // The limit of five digits keeps atol within range; 65536 still fails the last test.
    if (p.empty() || p.size() > 5)
        return false;
    for (char c : p)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    const long n = std::atol(p.c_str());
    return n >= 1 && n <= 65535;
}

// One entry of a host list: host, host:port, [v6-address] or [v6-address]:port;
// a bare v6 address or a socket folder is all host.
void splitEntry(const std::string& server, const std::string& entry, std::string& host, std::string& port)
{
    host = entry;
    port.clear();
    if (entry.empty())
        badServer(server, "an empty entry in the host list");
    if (entry[0] == '[') {
        const std::size_t close = entry.find(']');
        if (close == std::string::npos)
            badServer(server, "no ']' after the address \"" + entry + "\"");
        // In "[::1]:5433" close is 4, so the host is ::1 and the port starts at index 6.
        host = entry.substr(1, close - 1);
        if (close + 1 < entry.size()) {
            if (entry[close + 1] != ':')
                badServer(server, "':' expected after ']' in \"" + entry + "\"");
            port = entry.substr(close + 2);
            if (!isPort(port))
                badServer(server, "bad port in \"" + entry + "\"");
        }
        if (host.empty())
            badServer(server, "an empty address in \"" + entry + "\"");
    } else if (entry[0] != '/') {
        const std::size_t colon = entry.find(':');
        // Exactly one colon separates a port, as in db:5433; two or more, as in ::1, mean a bare
        // v6 address.
        if (colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) {
            host = entry.substr(0, colon);
            port = entry.substr(colon + 1);
            if (host.empty())
                badServer(server, "no host before the port in \"" + entry + "\"");
            if (!isPort(port))
                badServer(server, "bad port in \"" + entry + "\"");
        }
    }
}

} // namespace

PgConnectOptions::PgConnectOptions(const SAConnectParams& params)
{
    addServer(params.server);
    addParsed(params.extra, "extra");
    // The database the server URI's path or dbExtra names wins: the pool's name is
    // then only its name, and two pools (a write and a read one) can serve one
    // database. Without either, the pool's name is the database's.
    const std::string* named = find("dbname");
    if (named == nullptr || named->empty()) {
        if (params.database.empty())
            throw SAException(SA_Err_Library, 0, -1,
                              SAString("postgres: no database named: the pool's name is empty, and neither the "
                                       "server URI's path nor dbname= in dbExtra names one"));
        add("dbname", params.database);
    }
    if (!params.user.empty())
        add("user", params.user);
    if (params.timeoutSeconds > 0)
        add("connect_timeout", std::to_string(params.timeoutSeconds));
    else if (find("connect_timeout") == nullptr)
        add("connect_timeout", std::to_string(params.connectTimeoutSeconds()));
    for (const auto& kv : kKeepalives)
        if (find(kv[0]) == nullptr)
            add(kv[0], kv[1]);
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
    // Covers each password entry, also one that a later entry replaced.
    for (auto& kv : m_Settings)
        if (kv.first == "password")
            wipe(kv.second);
}

const char* PgConnectOptions::value(const char* keyword) const
{
    // Searches to the end so that the last duplicate wins, as it does in libpq.
    const char* found = nullptr;
    for (std::size_t i = 0; m_Keys[i] != nullptr; ++i)
        if (std::strcmp(m_Keys[i], keyword) == 0)
            found = m_Values[i];
    return found;
}

const std::string* PgConnectOptions::find(const char* keyword) const
{
    // Same rule as value(), but usable while the constructor is still filling m_Settings. The
    // pointer holds only until the next add.
    const std::string* found = nullptr;
    for (const auto& kv : m_Settings)
        if (kv.first == keyword)
            found = &kv.second;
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
        // libpq quotes what it could not parse, a password included.
        std::string text = std::string("postgres: bad ") + what + ": " +
                           (err ? trimmed(err) : std::string("out of memory"));
        if (err)
            TarnCompat::secureFill(err, std::strlen(err));
        PQfreemem(err);
        std::string clean = maskSecrets(text, conninfo);
        wipe(text);
        throw SAException(SA_Err_Connection, 0, -1, SAString(clean));
    }
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        // PQconninfoParse lists the keywords it knows; a null value means the text did not set
        // this one.
        if (o->val == nullptr)
            continue;
        // add copies the value, so libpq's own copy of a password can be overwritten before it is
        // freed.
        add(o->keyword, o->val);
        if (std::strcmp(o->keyword, "password") == 0)
            TarnCompat::secureFill(o->val, std::strlen(o->val));
    }
    PQconninfoFree(options);
}

void PgConnectOptions::addServer(const std::string& server)
{
    // libpq parses the URI form itself, with its host lists (h1:p1,h2:p2).
    if (startsWith(server, "postgres://") || startsWith(server, "postgresql://")) {
        addParsed(server, "server URI");
        return;
    }
    // With no host setting libpq falls back on its own default.
    if (server.empty())
        return;
    // host1:port1,host2:port2,... becomes host=host1,host2 port=port1,port2, an
    // entry without a port keeping libpq's default in its place.
    std::string hosts, ports, host, port;
    bool anyPort = false;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = server.find(',', start);
        // A comma inside brackets would belong to an address; v6 addresses hold none.
        splitEntry(server, server.substr(start, comma == std::string::npos ? std::string::npos : comma - start),
                   host, port);
        // "a:5433,b" gives hosts "a,b" and ports "5433,": both lists get their comma even when the
        // port is empty, so that positions match. A trailing comma leaves an empty last entry,
        // which splitEntry refuses.
        if (start > 0) {
            hosts += ',';
            ports += ',';
        }
        hosts += host;
        ports += port;
        anyPort = anyPort || !port.empty();
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    add("host", hosts);
    // "a,b" leaves only "," in ports, which is then dropped.
    if (anyPort)
        add("port", ports);
}

} // namespace pgbackend
