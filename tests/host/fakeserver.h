#pragma once
// A remote server double: answers provider openings from a fixed answer and keeps the requests.

#include "data/remote.h"

#include <QStringList>
#include <functional>

class FakeServer : public data::IRemoteServer {
public:
    data::ProviderAnswer answer;
    std::vector<data::ProviderRequest> requests;
    std::function<void()> onOpen;  // runs at every opening (logs, failures)

    data::ProviderAnswer openProvider(const data::ProviderRequest& request) override
    {
        requests.push_back(request);
        if (onOpen)
            onOpen();
        return answer;
    }
};

// Field definition with a display label.
inline data::FieldDef fieldDef(const QString& name, data::FieldType type, int size = 0, const QString& label = {})
{
    data::FieldDef d;
    d.name = name;
    d.type = type;
    d.size = size;
    d.displayLabel = label;
    return d;
}
