#ifndef TARN_TESTS_NORESULTSTATEMENT_H
#define TARN_TESTS_NORESULTSTATEMENT_H

#include <tarndbmgr/SADriver.h>

#include <string>

// A statement of a test's driver that never brings rows: only execute is its own.
class NoResultStatement : public SABackendStatement {
public:
    bool hasResultSet() const override { return false; }
    int fieldCount() const override { return 0; }
    std::string fieldName(int) const override { return std::string(); }
    bool fetchNext() override { return false; }
    bool fieldValue(int, std::string&) const override { return false; }
    long rowsAffected() const override { return 0; }
};

#endif
