#include "data/FbApi.h"

#include "data/DbError.h"

namespace fbapi {

Firebird::IMaster* master()
{
    static Firebird::IMaster* instance = Firebird::fb_get_master_interface();
    return instance;
}

Firebird::IUtil* util()
{
    return master()->getUtilInterface();
}

Status::Status() : m_status(master()->getStatus()), m_wrapper(m_status.get()) {}

bool Status::failed() const
{
    return (m_wrapper.getState() & Firebird::IStatus::STATE_ERRORS) != 0;
}

void Status::check()
{
    if (!failed())
        return;
    DbError error = DbError::fromStatus(&m_wrapper);
    m_wrapper.init();
    throw error;
}

XpbBuilder newXpb(unsigned kind)
{
    Status status;
    XpbBuilder builder(util()->getXpbBuilder(&status, kind, nullptr, 0));
    status.check();
    return builder;
}

}  // namespace fbapi
