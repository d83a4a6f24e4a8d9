#include "platform/ui/datetime.h"

#include "platform/ui/window.h"

#include <QLocale>
#include <QRegularExpression>
#include <QTime>

namespace kyt::win {

int GetTimeFormatEx(const WCHAR*, DWORD, const SYSTEMTIME* time, const WCHAR* format, WCHAR* out, int count)
{
    if (format || !time || count < 0 || (count > 0 && !out)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const QTime t(time->wHour, time->wMinute, time->wSecond);
    if (!t.isValid()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const QLocale locale = QLocale::system();
    // The long format names the time zone ("t"); a time of day in a transcript goes without it.
    QString pictures = locale.timeFormat(QLocale::LongFormat);
    pictures.remove(QRegularExpression(QStringLiteral("\\s*\\bt+\\b\\s*")));
    const QString text = locale.toString(t, pictures.trimmed().isEmpty() ? QStringLiteral("HH:mm:ss") : pictures);
    const int needed = static_cast<int>(text.size()) + 1;
    if (count == 0)
        return needed;
    if (count < needed) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    for (qsizetype i = 0; i < text.size(); ++i)
        out[i] = text[i].unicode();
    out[text.size()] = 0;
    return needed;
}

} // namespace kyt::win
