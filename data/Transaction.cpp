/*
 * Owns one server transaction handle for a connection and registers as its client, so the
 * connection can end it on close. Each server call runs inside a Connection::Call scope, and the
 * status is checked only after that scope ends. Commit and rollback drop the handle, while the
 * retaining forms keep it. The destructor and connectionClosing release the interface themselves
 * only when ending it failed.
 */
#include "data/Transaction.h"

#include "data/DbError.h"
#include "data/FbApi.h"

using namespace Firebird;

Transaction::Transaction(Connection& connection, EndAction defaultAction)
    : m_connection(connection), m_defaultAction(defaultAction)
{
    m_connection.addClient(this);
}

Transaction::~Transaction()
{
    // Unregistered first, so a closing connection no longer reaches this object; a live
    // transaction is then rolled back, whatever the default action.
    m_connection.removeClient(this);
    if (!m_handle)
        return;
    fbapi::Status status;
    m_handle->rollback(&status);
    if (status.failed())
        m_handle->release();
    m_handle = nullptr;
}

void Transaction::start()
{
    // Calling start while active keeps the running transaction.
    if (m_handle)
        return;
    IAttachment* attachment = m_connection.attachment();
    fbapi::Status status;
    fbapi::XpbBuilder tpb = fbapi::newXpb(IXpbBuilder::TPB);
    tpb->insertTag(&status, isc_tpb_write);
    tpb->insertTag(&status, isc_tpb_read_committed);
    tpb->insertTag(&status, isc_tpb_rec_version);
    tpb->insertTag(&status, isc_tpb_nowait);
    status.check();
    const Connection::Call call(m_connection);
    ITransaction* handle =
        attachment->startTransaction(&status, tpb->getBufferLength(&status), tpb->getBuffer(&status));
    status.check();
    // Stored only after the check, so a failed start leaves active() false.
    m_handle = handle;
}

ITransaction* Transaction::handle() const
{
    // Called only for its check, which per the declaration throws when there is no connection.
    m_connection.attachment();
    if (!m_handle)
        throw DbError(QStringLiteral("Transaction is not active"));
    return m_handle;
}

void Transaction::commit()
{
    fbapi::Status status;
    {
        const Connection::Call call(m_connection);
        handle()->commit(&status);
    }
    // On failure this throws before the handle is cleared, so it stays usable for a rollback.
    status.check();
    // commit() has released the interface.
    m_handle = nullptr;
}

void Transaction::commitRetaining()
{
    fbapi::Status status;
    {
        const Connection::Call call(m_connection);
        handle()->commitRetaining(&status);
    }
    status.check();
}

void Transaction::commitRetaining(bool& outcomeUnknown)
{
    try {
        commitRetaining();
    } catch (const DbError& e) {
        // outcomeUnknown is written only on a DbError; after success it keeps the caller's value.
        outcomeUnknown = e.isConnectionLost();
        throw;
    }
}

void Transaction::rollback()
{
    fbapi::Status status;
    {
        const Connection::Call call(m_connection, false);
        handle()->rollback(&status);
    }
    status.check();
    m_handle = nullptr;
}

void Transaction::rollbackRetaining()
{
    fbapi::Status status;
    {
        const Connection::Call call(m_connection, false);
        handle()->rollbackRetaining(&status);
    }
    status.check();
}

void Transaction::releaseHandle() noexcept
{
    if (m_handle) {
        m_handle->release();
        m_handle = nullptr;
    }
}

void Transaction::connectionClosing() noexcept
{
    if (!m_handle)
        return;
    fbapi::Status status;
    const Connection::Call call(m_connection, false);
    // After a stop nothing more is committed, whatever the transaction's default.
    if (m_defaultAction == EndAction::Commit && !m_connection.stopRequested())
        m_handle->commit(&status);
    else
        m_handle->rollback(&status);
    if (status.failed())
        releaseHandle();
    m_handle = nullptr;
}
