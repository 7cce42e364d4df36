#pragma once

#include <QString>

// The four numbers that the build stamps into the program, as "major.minor.patch.build".
// Empty when the program carries no version stamp.
QString FileVersionText();

// The version text from the two 32-bit words of a file version: high and low half of each, in that order.
QString fileVersionText(quint32 mostSignificant, quint32 leastSignificant);
