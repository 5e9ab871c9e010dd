// Setting a pool up with the credentials of the application's login callback.

#include "LoginCallback.h"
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
                                             const std::string& dbServer, unsigned int dbMaxConnCount,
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
    if (callback == nullptr)
        return -1;

    std::strncpy(name, dbName.c_str(), kLoginChars);
    std::strncpy(server, dbServer.c_str(), kLoginChars);
    if (callback(name, server, user, type, password, &timeout) != 0)
        return -1;

    // The one copy of the password the manager keeps: scrubbed before it is freed.
    std::string passwordText = fieldText(password);
    PasswordScrubGuard scrub(&passwordText);
    // The buffer is not needed once the string holds the password.
    TarnCompat::secureFill(password, kLoginChars, 0);
    std::string typeText = fieldText(type);
    std::string userText = fieldText(user);
    std::string serverText = fieldText(server);
    std::string nameText = fieldText(name);

    if (willRegister && !routableWhileOpen(nameText))
        return -1;
    // The callback's type and time-out replace the caller's; its password is the fourth argument.
    int result = pool.m_pImpl->database(nameText, serverText, userText, passwordText, typeText, dbMaxConnCount,
                                        dbInitConnCount, dbKeepConnCount, dbExtra, timeout);
    setUpName = nameText;
    return result;
}
