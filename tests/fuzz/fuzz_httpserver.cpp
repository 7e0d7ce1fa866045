// libFuzzer target for the listener's request parser. Besides the sanitizers' findings it checks
// that the way a peer cuts its bytes into reads never changes the outcome, and that a parser
// that has finished one request parses the next one as a fresh parser would.
#include "HttpServer.h"

#include <cstdint>
#include <cstdlib>

namespace {

using Parser = HttpServer::Parser;

struct Outcome
{
    Parser::Status status = Parser::Status::Incomplete;
    std::optional<HttpServer::Request> request;

    bool operator==(const Outcome& other) const { return status == other.status && request == other.request; }
};

Outcome feed(Parser& parser, const QByteArray& bytes, int chunkSize)
{
    Outcome outcome;
    for (int offset = 0; offset < bytes.size() && outcome.status == Parser::Status::Incomplete; offset += chunkSize) {
        outcome.status = parser.handleRequest(bytes.mid(offset, chunkSize));
        outcome.request = parser.request();
    }
    return outcome;
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));

    Parser parser;
    const Outcome whole = feed(parser, bytes, bytes.size() + 1);

    const int chunkSize = size > 0 ? data[0] % 16 + 1 : 1;
    Parser chunked;
    check(feed(chunked, bytes, chunkSize) == whole);

    if (whole.request) {
        check(whole.status == Parser::Status::Complete);
        check(!whole.request->method.isEmpty() && !whole.request->path.isEmpty());
        check(!whole.request->path.contains(QLatin1Char('?')));
        check(whole.request->body.size() <= Parser::maxBodySize);
    }

    if (whole.status != Parser::Status::Incomplete)
        check(feed(parser, bytes, bytes.size() + 1) == whole);
    return 0;
}
