/*
 * Holds the one connection with its transaction and shared statements, and runs its connect hooks:
 * before connecting it picks the database and marks the view disconnected; after, an optional
 * office read decides whether the view counts as connected and shows the registration.
 */
#include "data/TDM.h"

#include "data/LocalFiles.h"
#include "data/MainView.h"

#include <QDir>

TDM* DM = nullptr;

TDM::TDM(MainView& mainView, const QStringList& arguments)
    : IBT(IBD, Transaction::EndAction::Commit), IBQ(IBD, IBT), IBSQL(IBD, IBT), m_mainView(mainView),
      m_arguments(arguments)
{
    IBD.setClientDialect(3);
    // The hooks capture this; TDM cannot be copied, so the pointer stays valid for as long as the
    // connection holds the hooks.
    IBD.beforeConnect = [this] { IBDBeforeConnect(); };
    IBD.afterConnect = [this] { IBDAfterConnect(); };
}

TDM::~TDM()
{
    try {
        IBD.close();
    } catch (...) {
        // The program is ending; the connection's own destructor lets go of what is left.
    }
}

QString TDM::defaultDatabaseName(const QString& currentFolder)
{
    return QStringLiteral("127.0.0.1:") + QDir::toNativeSeparators(currentFolder) + QDir::separator()
           + QStringLiteral("SELVARA.FDB");
}

void TDM::IBDBeforeConnect()
{
    const QString name = m_arguments.isEmpty() ? defaultDatabaseName(currentFolder()) : m_arguments.first();
    IBD.setDatabaseName(name);
    m_mainView.setConnected2DB(false);
}

void TDM::IBDAfterConnect()
{
    QString registration;
    try {
        if (m_readsOfficeIdentity) {
            IBQ.close();
            IBQ.setSelectText(QStringLiteral("select id,name,grad from firma"));
            IBQ.open();
            registration = IBQ.text(QStringLiteral("ID"));
            IBQ.close();
            // Set only after the read succeeds; any failure leaves the false set before
            // connecting, which skips the caption update below and keeps the previous registration
            // number.
            m_mainView.setConnected2DB(true);
        }
    } catch (...) {
        // The office identity is optional: without it the caption stays plain and every operation stays available.
        try {
            IBQ.close();
        } catch (...) {
        }
    }
    m_mainView.setOperationMenusVisible(true);
    if (m_mainView.connected2DB()) {
        m_registration = registration;
        m_mainView.setCaption(m_mainView.caption() + QStringLiteral(",  Рег.№ ") + registration);
        m_mainView.setStatusText(1, IBD.databaseName());
    }
}
