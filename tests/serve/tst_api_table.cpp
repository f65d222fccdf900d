// The API in-process: a request in, the answer out, for every check a
// request meets before a job starts. The jobs themselves, and the wire,
// are the process tests'.

#include "loop/event_loop.h"
#include "serve/http/api.h"
#include "serve/jobs/job_queue.h"
#include "serve/jobs/routine_library.h"

#include "capture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>

namespace {

// One row of the table: the request, whether the server has a token, and what must come back. The
// rows below fill it by position in braces, so a new member belongs at the end, or every row must
// change with it.
struct ApiCase {
    const char* name;
    bool withToken;
    ApiRequest request;
    int status;
    std::string says; // in the error's words, or in the body
};

// The test library finds this by the argument's type, so it must stay in the namespace of ApiCase.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const ApiCase& c, std::ostream* os)
{
    *os << c.name;
}

// The default Host is a loopback one, which a server without a token accepts, so a row that names
// no host gets past that check. The Host's text and its presence are two fields, and a row can
// drop one without the other.
ApiRequest get(std::string path, std::string host = "127.0.0.1:8470")
{
    ApiRequest request;
    request.method = "GET";
    request.path = std::move(path);
    request.version = "HTTP/1.1";
    request.host = std::move(host);
    request.hasHost = true;
    request.peer = "127.0.0.1";
    return request;
}

// Built on get(), so a POST has the same loopback Host, version and peer, and a row about the body
// cannot fail on its headers.
ApiRequest post(std::string path, std::string body, std::string type = "application/json")
{
    ApiRequest request = get(std::move(path));
    request.method = "POST";
    request.body = std::move(body);
    request.contentType = std::move(type);
    return request;
}

// Takes the request by value and hands back the changed copy, so a row can be written as one
// expression. The change is a plain function pointer, which a lambda converts to only when it
// captures nothing.
ApiRequest with(ApiRequest request, void (*change)(ApiRequest&))
{
    change(request);
    return request;
}

constexpr const char* kToken = "0123456789abcdef0123";

class ApiTable : public testing::TestWithParam<ApiCase> {};

TEST_P(ApiTable, AnswersAtOnce)
{
    const ApiCase& c = GetParam();
    ScratchDir dir;
    EventLoop loop;
    IrSettings settings;
    // No port exists under this name in the fresh directory, so no row can send anything to a real
    // device.
    settings.device = dir.file("no-such-port");
    JobQueue queue(loop, settings, 4);
    RoutineLibrary routines;
    Api api(queue, routines, 70, c.withToken ? std::optional<std::string>(kToken) : std::nullopt, "127.0.0.1");
    // Stays empty until the callback runs. As the loop is never run here, only an answer given
    // inside handle() can fill it, which is what the test means by at once.
    std::optional<ApiResponse> answer;
    api.handle(c.request, [&](ApiResponse response) { answer = std::move(response); });
    // An ASSERT and not an EXPECT: the next lines read through the optional, which must not be
    // done while it is empty.
    ASSERT_TRUE(answer) << "not answered at once";
    EXPECT_EQ(answer->status, c.status) << answer->body;
    EXPECT_NE(answer->body.find(c.says), std::string::npos) << answer->body;
}

// The last argument turns each row's name into a part of the test's name, so the names must differ
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Requests, ApiTable,
    testing::Values(
        ApiCase{"Commands", false, get("/api/commands"), 200, R"({"code":9,"name":"dance"})"},
        ApiCase{"NoHostInHttp11", false, with(get("/api/commands"), [](ApiRequest& r) { r.hasHost = false; }), 400,
                "must name its Host"},
        ApiCase{"ForeignHostWithoutToken", false, get("/api/commands", "evil.example"), 403,
                "answers only to localhost, 127.0.0.1 (any 127.x.y.z) and [::1], not to the Host 'evil.example'"},
        ApiCase{"AnyLoopbackHost", false, get("/api/commands", "127.5.6.7:8470"), 200, "sneeze"},
        ApiCase{"UnknownPath", false, get("/api/jump"), 404, "no such page: /api/jump"},
        ApiCase{"WrongMethod", false, post("/api/commands", ""), 405, "POST is not allowed here; use GET"},
        ApiCase{"NoToken", true, get("/api/commands", "mibbet.lan"), 401, "this server needs its token"},
        ApiCase{"WrongToken", true,
                with(get("/api/commands", "mibbet.lan"), [](ApiRequest& r) { r.authorization = "Bearer nope"; }), 401,
                "wrong token"},
        ApiCase{"RightTokenAnyHost", true,
                with(get("/api/commands", "mibbet.lan"),
                     [](ApiRequest& r) { r.authorization = std::string("bearer ") + kToken; }),
                200, "party"},
        ApiCase{"OtherSitesPage", false,
                with(post("/api/send", R"({"command":"dance"})"),
                     [](ApiRequest& r) {
                         // The Host of this row is still loopback, so the refusal can come only
                         // from the Origin. Its text and the flag are set together, as with the
                         // Host.
                         r.origin = "http://evil.example";
                         r.hasOrigin = true;
                     }),
                403, "another site's page"},
        ApiCase{"NotJson", false, post("/api/send", "dance"), 400, "error"},
        ApiCase{"NotACommand", false, post("/api/send", R"({"command":"jump"})"), 422,
                "sleep, party, sing, dance, name, sneeze"},
        ApiCase{"CodePastFifteen", false, post("/api/send", R"({"command":16})"), 422, "0 to 15"},
        ApiCase{"DelayOutOfRange", false, post("/api/send", R"({"command":"dance","delay":20})"), 422, "40 to 300"},
        ApiCase{"UnknownRoutine", false, post("/api/run", R"({"routine":"nope"})"), 422, "one of the server's routines"},
        ApiCase{"BodyTooLarge", false,
                with(post("/api/send", ""), [](ApiRequest& r) { r.bodyTooLarge = true; }), 413, "1024 bytes"},
        ApiCase{"StopWithNothingRunning", false, post("/api/stop", ""), 409, "no routine or repeated command is running"},
        ApiCase{"RoutinesNone", false, get("/api/routines"), 200, "[]"}),
    [](const testing::TestParamInfo<ApiCase>& p) { return p.param.name; });

} // namespace

// The names a server without a token answers to, each once: the listening
// address only when it is none of them.
TEST(AllowedHosts, EachNameIsSaidOnce)
{
    EXPECT_EQ(allowedHostsText("127.0.0.1"), "localhost, 127.0.0.1 (any 127.x.y.z) and [::1]");
    EXPECT_EQ(allowedHostsText("[::1]"), "localhost, 127.0.0.1 (any 127.x.y.z) and [::1]");
    // An address outside the three names is added at the end, and the "and" moves in front of it.
    EXPECT_EQ(allowedHostsText("192.168.1.5"), "localhost, 127.0.0.1 (any 127.x.y.z), [::1] and 192.168.1.5");
}
