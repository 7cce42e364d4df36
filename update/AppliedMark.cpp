/*
 * Counts OPTIONS rows whose DB_VERSION is at least the mark, compared as text, using the shared
 * IBSQL in IBT.
 */
#include "update/AppliedMark.h"

#include "data/TDM.h"

bool isUpdateApplied(TDM& dm)
{
    // Closes IBSQL however the function is left; close errors are swallowed so they cannot escape
    // a destructor during unwinding.
    struct CloseOnExit
    {
        Statement& statement;
        ~CloseOnExit()
        {
            try {
                statement.close();
            } catch (...) {
            }
        }
    } closer{dm.IBSQL};

    if (!dm.IBT.active())
        dm.IBT.start();
    dm.IBSQL.close();
    dm.IBSQL.setSql(QStringLiteral("select count(*) from OPTIONS where DB_VERSION >= '%1'")
                        .arg(QLatin1String(kAppliedMarkVersion)));
    dm.IBSQL.prepare();
    dm.IBSQL.execute();
    const qint64 count = dm.IBSQL.field(0).asInt64();
    dm.IBSQL.close();
    return count > 0;
}
