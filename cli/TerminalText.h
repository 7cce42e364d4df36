#pragma once

#include <QString>

// Text from the database (or from anywhere else the tool does not write itself) as it may reach a terminal: control
// characters and the marks that reorder a line are shown escaped, so that no text can move the cursor, ring the
// bell, change colours or forge a line of output. Every text printer of the command line passes such text through
// here; JSON output carries the text as it is.
namespace TerminalText {

enum class LineBreaks
{
    // Line feeds stay: for the tool's own messages of several lines.
    Keep,
    // Line feeds are escaped too: for a field that must stay on its line (a table cell, a name, a stamp).
    Escape
};

// C0 controls (NUL to US, ESC, BEL, CR, LF and TAB among them), DEL, C1 controls, the left-to-right and
// right-to-left marks (U+200E, U+200F, U+061C), the embeddings and overrides U+202A-U+202E and the isolates
// U+2066-U+2069.
bool isEscaped(char32_t character);

// Each such character as \xHH below U+0100, else as \uHHHH.
QString escaped(const QString& text, LineBreaks lineBreaks = LineBreaks::Escape);

// A message of the operations (the texts the window shows, a server's error): its own line breaks, a carriage return
// alone or before a line feed, become line feeds; a line feed alone, which those texts never use for a break, came
// with the server's text (an exception's message, say) and is escaped as \x0a like every other such character, so it
// cannot forge a line of output.
QString escapedMessage(const QString& text);

}  // namespace TerminalText
