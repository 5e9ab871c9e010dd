#ifndef TARNDBMGR_PASSWORDSCRUBGUARD_H
#define TARNDBMGR_PASSWORDSCRUBGUARD_H

#include <tarndbmgr/TarnCompat.h>

#include <string>

// Overwrites a password string with 0xCC when the scope ends, by return or by
// exception, so that the storage it frees holds nothing of the password.
class PasswordScrubGuard {
public:
    explicit PasswordScrubGuard(std::string* password) : m_pPassword(password) {}
    ~PasswordScrubGuard()
    {
        if (m_pPassword != nullptr && !m_pPassword->empty())
            TarnCompat::secureFill(&(*m_pPassword)[0], m_pPassword->size(), 0xCC);
    }

    PasswordScrubGuard(const PasswordScrubGuard&) = delete;
    PasswordScrubGuard& operator=(const PasswordScrubGuard&) = delete;

private:
    std::string* m_pPassword;
};

#endif
