#pragma once

// Access to the Firebird client library for the connection layer only; no other folder includes this.

#include <firebird/Interface.h>

#include <QString>

#include <csignal>
#include <memory>
#include <string>

namespace fbapi {

Firebird::IMaster* master();
Firebird::IUtil* util();

// Connection strings, paths and credentials go to the client library in the system's own encoding (UTF-8 here).
inline std::string clientString(const QString& text)
{
    return text.toStdString();
}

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

// The embedded engine installs its own SIGINT and SIGTERM handlers when it is first used, by an attach or a service
// manager attach; with them this engine version can leave the process spinning, or crash it, instead of ending it.
// While one of these lives the process keeps the dispositions it had before.
class SignalDispositionGuard
{
public:
    SignalDispositionGuard()
    {
        sigaction(SIGINT, nullptr, &m_interrupt);
        sigaction(SIGTERM, nullptr, &m_terminate);
    }
    ~SignalDispositionGuard()
    {
        sigaction(SIGINT, &m_interrupt, nullptr);
        sigaction(SIGTERM, &m_terminate, nullptr);
    }
    SignalDispositionGuard(const SignalDispositionGuard&) = delete;
    SignalDispositionGuard& operator=(const SignalDispositionGuard&) = delete;

private:
    struct sigaction m_interrupt = {};
    struct sigaction m_terminate = {};
};

}  // namespace fbapi
