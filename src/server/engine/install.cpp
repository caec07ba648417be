// Wiring of the run engine into the application server's method registry.
#include "server/engine/install.h"

#include "rpc/dispatcher.h"

namespace engine {

namespace {

rpc::LateBoundMethod method(Kind kind, Settings settings) {
    return [kind, settings](rpc::CallContext& ctx, std::vector<rtl::Variant>& args) -> rtl::Variant {
        auto& call = dynamic_cast<server::ServerCall&>(ctx);
        Caller caller;
        caller.company = static_cast<int16_t>(call.session.company);
        caller.sessionId = call.session.id;
        caller.user = call.session.user;
        caller.program = call.session.program.isEmpty() ? QStringLiteral("ONmIxtal") : call.session.program;
        RunEngine engine(call.app->database(), settings);
        const Outcome out = engine.run(kind, caller, args.at(0));
        if (args.size() > 1) args[1] = out.output;
        if (args.size() > 2) args[2] = rtl::Variant(out.errorText);
        return rtl::Variant::fromI4(out.result);
    };
}

}  // namespace

void install(server::AppServer& app, const Settings& settings) {
    app.installRunEngine(method(Kind::Contable, settings), method(Kind::Factura, settings));
}

}  // namespace engine
