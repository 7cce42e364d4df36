#pragma once

// Access to the Firebird client library for the connection layer only; no other folder includes this.

#include <firebird/Interface.h>

#include <memory>

namespace fbapi {

Firebird::IMaster* master();
Firebird::IUtil* util();

struct DisposeDeleter
{
    template <typename T>
    void operator()(T* p) const noexcept
    {
        if (p)
            p->dispose();
    }
};

// One status object per call site; check() turns a failed call into a DbError and clears the status.
class Status
{
public:
    Status();
    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;

    Firebird::CheckStatusWrapper* operator&() { return &m_wrapper; }
    bool failed() const;
    void check();

private:
    std::unique_ptr<Firebird::IStatus, DisposeDeleter> m_status;
    Firebird::CheckStatusWrapper m_wrapper;
};

using XpbBuilder = std::unique_ptr<Firebird::IXpbBuilder, DisposeDeleter>;
XpbBuilder newXpb(unsigned kind);

}  // namespace fbapi
