#pragma once

#include <QStringList>

#include <memory>

class TMainF;
class TDM;

// What the start-up creates: the main window and the data module, both living until the program ends.
struct StartedApplication
{
    std::unique_ptr<TMainF> mainForm;
    std::unique_ptr<TDM> dataModule;

    StartedApplication();
    ~StartedApplication();
    StartedApplication(StartedApplication&&) noexcept;
};

// Creates the main window and the data module and opens the connection. A failed connection is shown only
// by "Not Connected to DB" in status panel 2 and a menu reduced to "&Изход".
StartedApplication startUp(const QStringList& arguments);
