/*
 * The caption shared by the main window and its message boxes.
 */
#pragma once

#include <QString>

inline const QString kApplicationTitle = QStringLiteral("СЕЛВАРА Актуализация");
