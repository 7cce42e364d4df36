#pragma once

#include "data/Connection.h"

namespace Firebird {
class ITransaction;
}

// A read-committed, record-version, no-wait, read-write transaction on one connection (IBT).
// Owns its handle; when the connection closes under it, it ends by its default action.
class Transaction : public ConnectionClient
{
public:
    enum class EndAction
    {
        Commit,
        Rollback
    };

    explicit Transaction(Connection& connection, EndAction defaultAction = EndAction::Commit);
    ~Transaction() override;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    Connection& connection() const { return m_connection; }

    void start();
    void commit();
    void commitRetaining();
    // The same, noting in outcomeUnknown whether the connection broke while the server had the request: then it may
    // have committed although the call failed.
    void commitRetaining(bool& outcomeUnknown);
    void rollback();
    void rollbackRetaining();
    bool active() const { return m_handle != nullptr; }

    // The handle of the active transaction; throws when there is none (or no connection).
    Firebird::ITransaction* handle() const;

    void connectionClosing() noexcept override;

private:
    void releaseHandle() noexcept;

    Connection& m_connection;
    EndAction m_defaultAction;
    Firebird::ITransaction* m_handle = nullptr;
};
