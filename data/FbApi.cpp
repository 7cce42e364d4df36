#include "data/FbApi.h"

#include "data/DbError.h"

#include <clocale>
#include <cstring>
#include <langinfo.h>

namespace fbapi {

namespace {

// Names and paths go to the client library as UTF-8, and it converts them from the character set of the process's
// locale: under the C locale (no LANG, as in services and fresh machines) it refuses every non-ASCII letter.
void useUtf8CharacterType()
{
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0)
        std::setlocale(LC_CTYPE, "C.UTF-8");
}

}  // namespace

Firebird::IMaster* master()
{
    static Firebird::IMaster* instance = [] {
        useUtf8CharacterType();
        return Firebird::fb_get_master_interface();
    }();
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
