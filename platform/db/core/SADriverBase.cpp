#include "tarndbmgr/SADriver.h"
#include "tarndbmgr/SARefCount.h"

// Out-of-line virtual destructors give each interface one home for its vtable.
SARefCount::~SARefCount() = default;
SABackendStatement::~SABackendStatement() = default;
SABackendConnection::~SABackendConnection() = default;
SADriver::~SADriver() = default;

void SADriver::initialize(SAClient_t) {}

bool SABackendConnection::validate(int /*timeoutMs*/) { return isAlive(); }

void SABackendConnection::setStatementTimeout(int /*timeoutMs*/) {}

void SABackendConnection::rollbackWithin(int /*timeoutMs*/) { rollback(); }
