#pragma once

#include <QString>
#include <QStringList>

// A command line that cannot be run: the text says what is wrong; the caller adds the usage.
struct UsageError
{
    QString text;
};

// Whether arg is the option, alone or as "--option=value".
inline bool isOption(const QString& arg, const QString& option)
{
    return arg == option || arg.startsWith(option + QLatin1Char('='));
}

// The value of the option at args[i]: after "=" in the same argument, or the next argument (i moves on to it).
inline QString optionValue(const QStringList& args, qsizetype& i, const QString& option)
{
    const QString& arg = args.at(i);
    if (arg.startsWith(option + QLatin1Char('=')))
        return arg.mid(option.size() + 1);
    if (i + 1 >= args.size())
        throw UsageError{option + QStringLiteral(" needs a value")};
    return args.at(++i);
}
