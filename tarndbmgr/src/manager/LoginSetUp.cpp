// Setting a pool up with the credentials of the application's login callback.

#include "LoginCallback.h"
#include "../common/DBPoolTrace.h"
#include "../common/LastFailure.h"
#include "PasswordScrubGuard.h"

#include "tarndbmgr/TarnDBConnPoolMgrImpl.h"

#include <tarndbmgr/TarnCompat.h>

#include <cstring>
#include <string>

namespace {

// Characters a login buffer holds; its last byte stays the terminator.
const std::size_t kLoginChars = LOGIN_FIELD_SIZE - 1;

// Zeroes the password buffer on every way out, a refusal or an exception included.
class PasswordBufferWipe {
public:
    explicit PasswordBufferWipe(char* buffer) : m_pBuffer(buffer) {}
    ~PasswordBufferWipe() { TarnCompat::secureFill(m_pBuffer, kLoginChars, 0); }

    PasswordBufferWipe(const PasswordBufferWipe&) = delete;
    PasswordBufferWipe& operator=(const PasswordBufferWipe&) = delete;

private:
    char* m_pBuffer;
};

// The text of a buffer up to its first zero byte; never past its end, even if the
// callback overwrote the terminator.
std::string fieldText(const char* buffer) { return std::string(buffer, strnlen(buffer, LOGIN_FIELD_SIZE)); }

} // namespace

int TarnDBConnPoolMgrImpl::setUpThroughLogin(TarnDBConnPool& pool, const std::string& dbName,
                                             const std::string& dbServer, const std::string& dbType,
                                             unsigned int dbMaxConnCount,
                                             unsigned int dbInitConnCount, unsigned int dbKeepConnCount,
                                             const std::string& dbExtra, bool willRegister,
                                             std::string& setUpName)
{
    char name[LOGIN_FIELD_SIZE] = {};
    char server[LOGIN_FIELD_SIZE] = {};
    char user[LOGIN_FIELD_SIZE] = {};
    char type[LOGIN_FIELD_SIZE] = {};
    char password[LOGIN_FIELD_SIZE] = {};
    int timeout = 0;
    PasswordBufferWipe passwordWipe(password);

    DBLoginCB callback = registeredLoginCallback();
    if (callback == nullptr) {
        // Nothing else would tell the caller why: its pool simply is not there.
        DBPOOL_TRACE(5, "TarnDBConnPoolMgr::createDBConnPool %s: no user and no login callback", dbName.c_str());
        LastFailure::notef(TarnPoolErrorCode::NoCredentials,
                           "TarnDBConnPoolMgr::createDBConnPool: pool \"%s\": no user given and no login callback "
                           "registered (registerDBLoginCB)",
                           dbName.c_str());
        return -1;
    }

    std::strncpy(name, dbName.c_str(), kLoginChars);
    std::strncpy(server, dbServer.c_str(), kLoginChars);
    const int answer = callback(name, server, user, type, password, &timeout);
    if (answer != 0) {
        LastFailure::notef(TarnPoolErrorCode::LoginRefused,
                           "TarnDBConnPoolMgr::createDBConnPool: pool \"%s\": the login callback refused (it "
                           "returned %d)",
                           dbName.c_str(), answer);
        return -1;
    }

    // The one copy of the password the manager keeps: scrubbed before it is freed.
    std::string passwordText = fieldText(password);
    PasswordScrubGuard scrub(&passwordText);
    // The buffer is not needed once the string holds the password.
    TarnCompat::secureFill(password, kLoginChars, 0);
    // What the callback leaves empty stays the caller's: a callback that only hands
    // out credentials must not turn a "postgres" pool into one of no type.
    std::string typeText = fieldText(type);
    if (typeText.empty())
        typeText = dbType;
    std::string userText = fieldText(user);
    std::string serverText = fieldText(server);
    if (serverText.empty())
        serverText = dbServer;
    std::string nameText = fieldText(name);
    if (nameText.empty())
        nameText = dbName;

    if (willRegister && !routableWhileOpen(nameText)) {
        noteNameInUse(nameText);
        return -1;
    }
    // The callback's type (when it gives one) and time-out replace the caller's; its
    // password is the fourth argument.
    int result = pool.m_pImpl->database(nameText, serverText, userText, passwordText, typeText, dbMaxConnCount,
                                        dbInitConnCount, dbKeepConnCount, dbExtra, timeout);
    setUpName = nameText;
    return result;
}
