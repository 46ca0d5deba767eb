#include "keldactl/card.h"

#include "platform/api/boarderrortext.h"
#include "platform/api/cardkind.h"

#include <algorithm>

Card::Card(const CtlOptions &options)
    : options(options)
    , library(libraryName(options.transport))
    , number(options.comno)
{
}

Card::~Card()
{
    close();
}

bool Card::open(QString *error)
{
    QString why;
    if (!library.load(BoardLibrary::defaultDir(), &why)) {
        *error = QStringLiteral("keldactl: %1").arg(why);
        return false;
    }
    const int status = library.board_open(options.address.toUtf8().constData(), number);
    if (status != 0) {
        *error = boardErrorText(status);
        return false;
    }
    opened = true;
    return true;
}

void Card::close()
{
    if (!opened)
        return;
    opened = false;
    library.board_setcallback(number, nullptr, nullptr);
    library.board_close(number);
}

bool Card::info(int *type, int *firmware, int *status) const
{
    unsigned char f = 0;
    unsigned char t = 0;
    *status = library.board_getboardinfo(number, &f, &t);
    *type = t;
    *firmware = f;
    return *status == 0;
}

const CardKind *Card::kind() const
{
    int type = 0;
    int firmware = 0;
    int status = 0;
    return info(&type, &firmware, &status) ? findCardKind(type) : nullptr;
}

int Card::groupCount() const
{
    const CardKind *k = kind();
    if (!k)
        return 1;
    return std::max(1, (std::max(k->inputs, k->outputs) + 31) / 32);
}
