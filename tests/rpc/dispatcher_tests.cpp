// Request dispatcher: method look-up without regard to case, argument checks, by-reference
// arguments written back, and every failure as a JSON-RPC error with a clear message.
#include "rpc/dispatcher.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using rtl::Variant;

namespace {

// Sends JSON text to a dispatcher holding four small handlers and checks what a client would get
// back, either as exact response text or as a parsed object. The fixture registers the handlers
// before each test and shares one call context; run() parses the response, while the tests of
// exact text call handle() themselves. Refusals go through one table whose loop compares the
// response with the DispatchOutcome filled beside it. The last test stands apart from the fixture
// and covers the client side, where parseResponse turns an error response into an RpcError.
class DispatcherTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so a method added inside one test is
    // not there in the next. One handler succeeds and the other three throw a database error, a
    // foreign exception and an RpcError.
    void SetUp() override
    {
        // Echo-like method: doubles its integer argument into the second and returns 0.
        d.addMethod(QStringLiteral("Progreso"), {rpc::ArgKind::Array, rpc::ArgKind::Any, rpc::ArgKind::Text},
                    [](rpc::CallContext&, std::vector<Variant>& a) {
                        // With 21 in the first array, the second argument arrives empty and leaves
                        // as [21, 42]. The element is read without looking at the length, so a
                        // call that reaches this handler must send a non-empty first array.
                        a[1] = Variant::array({a[0][0], Variant::fromI4(a[0][0].toI4() * 2)});
                        a[2] = Variant(QStringLiteral("listo"));
                        return Variant::fromI4(0);
                    });
        d.addMethod(QStringLiteral("Falla"), {}, [](rpc::CallContext&, std::vector<Variant>&) -> Variant {
            throw rtl::EDatabaseError(QStringLiteral("no such table: GN_RGPRO"));
        });
        // std::bad_alloc belongs to neither rtl nor rpc. The table below expects a message with
        // only the method's name, so the exception's own text does not reach the client.
        d.addMethod(QStringLiteral("Revienta"), {},
                    [](rpc::CallContext&, std::vector<Variant>&) -> Variant { throw std::bad_alloc(); });
        // An RpcError already carries its code, which must reach the client unchanged instead of
        // becoming an internal error.
        d.addMethod(QStringLiteral("Niega"), {}, [](rpc::CallContext&, std::vector<Variant>&) -> Variant {
            throw rpc::RpcError(rpc::kForbidden, QStringLiteral("sin acceso"));
        });
    }
    QJsonObject run(const QByteArray& body, rpc::DispatchOutcome* out = nullptr)
    {
        // A null out is passed on for tests that look only at the response.
        const std::string r = d.handle(body, ctx, out);
        QJsonParseError pe;
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(r), &pe);
        // An EXPECT is used because ASSERT macros cannot stand in a function that returns a value.
        // After a parse failure the caller gets an empty object and its own checks fail too.
        EXPECT_EQ(pe.error, QJsonParseError::NoError) << r;
        return doc.object();
    }
    rpc::Dispatcher d;
    rpc::CallContext ctx;
};

TEST_F(DispatcherTest, LateBoundCallWritesArgumentsBackWhateverTheCaseOfTheName)
{
    rpc::DispatchOutcome out;
    // The text is compared as a whole, which also fixes the order of the members and the compact
    // form. Integers travel tagged with their type, texts travel bare, and all three arguments
    // come back, the unchanged first one included.
    const std::string r =
        d.handle(R"({"jsonrpc":"2.0","id":7,"method":"pROGRESO","params":[[{"t":"i4","v":21}],[],""]})", ctx, &out);
    EXPECT_EQ(r, R"({"jsonrpc":"2.0","id":7,"result":{"return":{"t":"i4","v":0},)"
                 R"("params":[[{"t":"i4","v":21}],[{"t":"i4","v":21},{"t":"i4","v":42}],"listo"]}})");
    // The outcome holds the name as registered, not as the caller spelled it.
    EXPECT_EQ(out.method, QStringLiteral("Progreso"));
    EXPECT_EQ(out.errorCode, 0);
}

// A raw method's answer is put into the response as it is, with the request's id around it.
TEST_F(DispatcherTest, RawAnswerGoesIntoTheResponseWithTheId)
{
    // The escaped quote inside the answer would show a second round of escaping, and the quote in
    // the id shows that the id itself is escaped when written back.
    d.addRawMethod(QStringLiteral("rpc.crudo"),
                   [](rpc::CallContext&, const QJsonValue&) { return std::string(R"({"rows":[[1,"a\"b"]]})"); });
    EXPECT_EQ(d.handle(R"({"jsonrpc":"2.0","id":"x\"y","method":"rpc.crudo","params":{}})", ctx),
              R"({"jsonrpc":"2.0","id":"x\"y","result":{"rows":[[1,"a\"b"]]}})");
    // A raw method may be called without "params", and a numeric id comes back without quotes.
    EXPECT_EQ(d.handle(R"({"jsonrpc":"2.0","id":12,"method":"rpc.crudo"})", ctx),
              R"({"jsonrpc":"2.0","id":12,"result":{"rows":[[1,"a\"b"]]}})");
}

TEST_F(DispatcherTest, RefusalsAreJsonRpcErrorsWithClearMessages)
{
    // A null message marks the rows where only the start of the text is compared, since the
    // position that follows it varies. Argument numbers in the messages count from one: the bare 5
    // at index 2 is reported as argument 3.
    const struct {
        const char* name;
        const char* body;
        int code;
        const char* message;
    } cases[] = {
        {"malformed_json", R"({"jsonrpc":"2.0",)", rpc::kParseError, nullptr},
        {"not_object", R"("hola")", rpc::kParseError, nullptr},
        {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"Progreso"}])", rpc::kInvalidRequest,
         "Las solicitudes por lotes no están soportadas"},
        {"no_version", R"({"id":1,"method":"Progreso","params":[]})", rpc::kInvalidRequest,
         "La solicitud debe llevar \"jsonrpc\": \"2.0\""},
        {"no_id", R"({"jsonrpc":"2.0","method":"Progreso","params":[]})", rpc::kInvalidRequest,
         "La solicitud no lleva \"id\": las notificaciones no están soportadas"},
        {"object_id", R"({"jsonrpc":"2.0","id":{},"method":"Progreso"})", rpc::kInvalidRequest,
         "El \"id\" debe ser un número o un texto"},
        {"no_method", R"({"jsonrpc":"2.0","id":1,"params":[]})", rpc::kInvalidRequest,
         "La solicitud no lleva el nombre del método"},
        {"scalar_params", R"({"jsonrpc":"2.0","id":1,"method":"Progreso","params":3})", rpc::kInvalidRequest,
         "\"params\" debe ser un arreglo o un objeto"},
        {"unknown_method", R"({"jsonrpc":"2.0","id":1,"method":"BorrarTodo","params":[]})", rpc::kMethodNotFound,
         "Método desconocido: BorrarTodo"},
        {"too_few", R"({"jsonrpc":"2.0","id":1,"method":"progreso","params":[[]]})", rpc::kInvalidParams,
         "Progreso espera 3 argumentos y recibió 1"},
        {"named_params", R"({"jsonrpc":"2.0","id":1,"method":"Progreso","params":{"a":1}})", rpc::kInvalidParams,
         "Progreso: los argumentos van en un arreglo, por posición"},
        {"wrong_kind", R"({"jsonrpc":"2.0","id":1,"method":"Progreso","params":["x",[],""]})", rpc::kInvalidParams,
         "Progreso, argumento 1: se espera un arreglo"},
        {"bad_variant", R"({"jsonrpc":"2.0","id":1,"method":"Progreso","params":[[],[],5]})", rpc::kInvalidParams,
         "Progreso, argumento 3: Número sin tipo: los números viajan como {\"t\": tipo, \"v\": valor}"},
        {"database_error", R"({"jsonrpc":"2.0","id":1,"method":"Falla","params":[]})", rpc::kDatabaseError,
         "no such table: GN_RGPRO"},
        {"foreign_exception", R"({"jsonrpc":"2.0","id":1,"method":"Revienta","params":[]})", rpc::kInternalError,
         "Error interno del servidor en Revienta"},
        {"rpc_error_kept", R"({"jsonrpc":"2.0","id":"x","method":"Niega","params":[]})", rpc::kForbidden, "sin acceso"},
    };
    // The same dispatcher serves all the rows, so a refusal or a thrown exception must leave it
    // able to answer the next request.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rpc::DispatchOutcome out;
        const QJsonObject o = run(c.body, &out);
        EXPECT_EQ(o.value("jsonrpc").toString(), QStringLiteral("2.0"));
        // JSON-RPC allows either "result" or "error" in a response, not both.
        EXPECT_FALSE(o.contains("result"));
        const QJsonObject e = o.value("error").toObject();
        EXPECT_EQ(e.value("code").toInt(), c.code);
        EXPECT_EQ(out.errorCode, c.code);
        if (c.message)
            EXPECT_EQ(e.value("message").toString().toStdString(), c.message);
        else
            EXPECT_TRUE(e.value("message").toString().startsWith(QStringLiteral("JSON mal formado en la posición")))
                << e.value("message").toString().toStdString();
    }
}

TEST_F(DispatcherTest, ErrorAnswersCarryTheRequestId)
{
    EXPECT_EQ(run(R"({"jsonrpc":"2.0","id":"abc","method":"nada"})").value("id").toString(), QStringLiteral("abc"));
    // The id cannot be read from broken JSON, so it must be present and null. A missing member
    // would fail here, because Qt reports it as undefined, not as null.
    EXPECT_TRUE(run(R"({"jsonrpc":"2.0",)").value("id").isNull());
}

TEST(JsonRpcClient, ResponseErrorsBecomeRpcErrorsAndForeignIdsAreRefused)
{
    EXPECT_EQ(rpc::parseResponse(R"({"jsonrpc":"2.0","id":4,"result":[1]})", 4).toArray().size(), 1);
    try {
        rpc::parseResponse(R"({"jsonrpc":"2.0","id":4,"error":{"code":-32001,"message":"Sesión no válida"}})", 4);
        // Reached only if parseResponse returns instead of throwing.
        ADD_FAILURE();
    } catch (const rpc::RpcError& e) {
        EXPECT_EQ(e.code(), rpc::kUnauthorized);
        EXPECT_EQ(e.message(), QStringLiteral("Sesión no válida"));
    }
    // The response is well formed, but its id 5 does not match the 4 that was asked for.
    EXPECT_THROW(rpc::parseResponse(R"({"jsonrpc":"2.0","id":5,"result":1})", 4), rpc::RpcError);
    EXPECT_THROW(rpc::parseResponse("<html>", 4), rpc::RpcError);
}

}  // namespace
