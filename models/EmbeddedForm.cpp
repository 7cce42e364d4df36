#include "models/EmbeddedForm.h"

#include "data/AppError.h"
#include "models/FormText.h"

#include <QFile>
#include <QHash>

namespace {

struct ParsedForm
{
    QString source;
    QHash<QString, QStringList> holders;
};

ParsedForm readEmbeddedForm()
{
    QFile file(QStringLiteral(":/Main.form"));
    if (!file.open(QIODevice::ReadOnly))
        throw AppError(QStringLiteral("Вграденото копие на Main липсва: ") + file.errorString());
    ParsedForm form;
    form.source = formTextFromBytes(file.readAll());
    // All three holders are checked at once, so a damaged copy shows at the first use of any of them.
    for (const QString& holder : {QStringLiteral("aMemo"), QStringLiteral("mModels"), QStringLiteral("mSad")})
        form.holders.insert(holder, memoLines(form.source, holder));
    return form;
}

// A throwing initialisation leaves the static unset, so every later call reports the same damage again.
const ParsedForm& embeddedForm()
{
    static const ParsedForm form = readEmbeddedForm();
    return form;
}

}  // namespace

const QString& EmbeddedForm::source()
{
    return embeddedForm().source;
}

QStringList EmbeddedForm::holderLines(const QString& holder)
{
    const ParsedForm& form = embeddedForm();
    const auto found = form.holders.constFind(holder);
    if (found != form.holders.cend())
        return found.value();
    return memoLines(form.source, holder);
}

QString EmbeddedForm::holderText(const QString& holder)
{
    return holderLines(holder).join(QStringLiteral("\r\n"));
}

EmbeddedForm::Models EmbeddedForm::carriedModels()
{
    return {holderText(QStringLiteral("mModels")), holderLines(QStringLiteral("mSad"))};
}
