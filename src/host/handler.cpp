// Handler wrapper: the one place where the exceptions of event handlers end.

#include "host/handler.h"

#include "host/baseform.h"
#include "host/components.h"
#include "host/dialogs.h"
#include "rtl/errors.h"

#include <QWidget>

namespace host {

QString captionFor(const QObject* context)
{
    for (const QObject* o = context; o; o = o->parent()) {
        if (const auto* form = qobject_cast<const TFrmFormaProcesos*>(o)) {
            if (!form->NotasOrvalo->TituloForma().isEmpty())
                return form->NotasOrvalo->TituloForma();
        }
        if (const auto* w = qobject_cast<const QWidget*>(o)) {
            const QString title = w->window()->windowTitle();
            if (!title.isEmpty())
                return title;
            break;
        }
    }
    return DialogService::defaultCaption();
}

bool guard(const QString& caption, const std::function<void()>& handler) noexcept
{
    try {
        handler();
        return true;
    } catch (...) {
        try {
            DialogService::showCurrentError(caption);
        } catch (...) {
            // The error display itself failed (out of memory, a broken stream): nothing is left
            // that could show it, and an exception must not reach the event loop.
        }
        return false;
    }
}

bool guardFor(const QObject* context, const std::function<void()>& handler) noexcept
{
    QString caption;
    try {
        caption = captionFor(context);
    } catch (...) {
    }
    return guard(caption, handler);
}

}  // namespace host
