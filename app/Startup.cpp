#include "app/Startup.h"

#include "app/TMainF.h"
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
    started.mainForm = std::make_unique<TMainF>();
    MainF = started.mainForm.get();
    try {
        started.dataModule = std::make_unique<TDM>(*started.mainForm, arguments);
        DM = started.dataModule.get();
        DM->IBD.open();
    } catch (...) {
        // No message at start: the window says it in the status bar and offers only "&Изход".
        started.mainForm->showNotConnected();
    }
    return started;
}
