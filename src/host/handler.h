#pragma once
// Handler wrapper: connects Qt signals to event handlers so that every exception a handler raises
// is caught and shown through the error display. No exception crosses the Qt event loop.

#include <QObject>
#include <QString>
#include <functional>

namespace host {

// Caption of the error display for handlers of `context`: the title of the process form that
// holds it, else the window title of the widget that holds it, else the dialog service's default
// caption.
QString captionFor(const QObject* context);

// Runs `handler`; an exception of any kind is caught and shown through the error display with
// `caption`. Returns true when the handler returned normally.
bool guard(const QString& caption, const std::function<void()>& handler) noexcept;

// Runs `handler` guarded, with the caption of `context`.
bool guardFor(const QObject* context, const std::function<void()>& handler) noexcept;

// Connects `signal` of `sender` to `handler` (run in `context`'s thread and disconnected with it);
// the signal's arguments are not passed on, handlers capture what they need.
template <typename Sender, typename Signal>
QMetaObject::Connection connectHandler(Sender* sender, Signal signal, QObject* context, std::function<void()> handler)
{
    return QObject::connect(sender, signal, context, [context, h = std::move(handler)]() { guardFor(context, h); });
}

}  // namespace host
