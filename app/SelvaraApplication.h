#pragma once

#include <QApplication>

class Prompt;

// The application object. Its notify() is the default error handler: an exception that leaves an event
// handler is shown in an error box captioned with the title, and the program goes on running.
class SelvaraApplication : public QApplication
{
public:
    SelvaraApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // Where the default error handler shows its box; the main window sets it.
    static void setErrorPrompt(Prompt* prompt);
    static void showException(const QString& message);
    // A full stop is appended unless the last character is one or has a lower code.
    static QString withFinalStop(const QString& message);

    // Steps 1 to 3 of the start-up: date conventions and the interface font; Qt's own Bulgarian texts.
    static void applyStartupConventions();
};
