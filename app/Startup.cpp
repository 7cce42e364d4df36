#include "app/Startup.h"

#include "app/TMainF.h"
#include "app/WindowRunRecord.h"
#include "data/TDM.h"

StartedApplication::StartedApplication() = default;
StartedApplication::StartedApplication(StartedApplication&&) noexcept = default;

StartedApplication::~StartedApplication()
{
    // The connection closes first, committing the shared transaction; then the window goes.
    if (DM == dataModule.get())
        DM = nullptr;
    dataModule.reset();
    mainForm.reset();
}

StartedApplication startUp(const QStringList& arguments)
{
    StartedApplication started;
    const RunRecord record(RunRecord::Program::Window);
    started.mainForm = std::make_unique<TMainF>();
    MainF = started.mainForm.get();
    QString reason;
    try {
        started.dataModule = std::make_unique<TDM>(*started.mainForm, arguments);
        DM = started.dataModule.get();
        DM->IBD.open();
        return started;
    } catch (const std::exception& e) {
        reason = QString::fromUtf8(e.what());
    } catch (...) {
    }
    // No message at start: the window says it in the status bar and offers only "&Изход". The reason goes only
    // into the run record, when there is one.
    started.mainForm->showNotConnected();
    WindowRunRecord::write(record, WindowRunRecord::noConnection(reason),
                           started.dataModule ? started.dataModule->IBD.databaseName() : arguments.value(0));
    return started;
}
