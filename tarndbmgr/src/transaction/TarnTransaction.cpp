/*
 * Owns the implementation object, from construction until the handle is destroyed.
 */
#include "tarndbmgr/TarnTransaction.h"

TarnTransaction::TarnTransaction(SAPooledConnection& conn) : m_pImpl(new TarnTransactionImpl(conn)) {}

TarnTransaction::~TarnTransaction()
{
    delete m_pImpl;
    m_pImpl = nullptr;
}
