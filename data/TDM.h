#pragma once

#include "data/Connection.h"
#include "data/Dataset.h"
#include "data/Statement.h"
#include "data/Transaction.h"

#include <QStringList>

class MainView;

// The data module: the one connection, its one transaction and the shared statement components.
// Created once at start, not connected until IBD.open(); closing it ends IBT with a commit.
class TDM
{
public:
    // arguments: the command line without the program name; the first one, if any, names the database.
    TDM(MainView& mainView, const QStringList& arguments);
    ~TDM();
    TDM(const TDM&) = delete;
    TDM& operator=(const TDM&) = delete;

    Connection IBD;
    Transaction IBT;
    Dataset IBQ;
    Statement IBSQL;

    void IBDBeforeConnect();
    void IBDAfterConnect();

    // "127.0.0.1:" + folder + separator + "SELVARA.FDB"; the separator is appended even after a root folder.
    static QString defaultDatabaseName(const QString& currentFolder);

    // The office's registration number as read after connecting (FIRMA.ID as text, empty when NULL or absent).
    const QString& registrationNumber() const { return m_registration; }
    // Whether connecting reads the office identity (FIRMA), four round trips: the window always does; a command that
    // neither shows nor uses it turns it off before it connects (the view is then never told it is connected to an
    // office's database, and the number stays empty).
    void setReadsOfficeIdentity(bool reads) { m_readsOfficeIdentity = reads; }

private:
    MainView& m_mainView;
    QStringList m_arguments;
    QString m_registration;
    bool m_readsOfficeIdentity = true;
};

// The data module of the running program; set by the front end that created it.
extern TDM* DM;
