// libFuzzer target for the listener's request parser. Besides the sanitizers' findings it checks
// that the way a peer cuts its bytes into reads never changes the outcome, that a parser that
// has finished one request parses the next one as a fresh parser would and holds none of its
// bytes, and that endless header bytes end in the header limit.
#include "common/HttpServer.h"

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

void check(bool condition)
{
    if (!condition)
        std::abort();
}

Outcome feed(Parser& parser, const QByteArray& bytes, int chunkSize)
{
    Outcome outcome;
    for (int offset = 0; offset < bytes.size() && outcome.status == Parser::Status::Incomplete; offset += chunkSize) {
        outcome.status = parser.handleRequest(bytes.mid(offset, chunkSize));
        outcome.request = parser.request();
        // The listener counts these bytes against its limit: a finished request must hold none.
        check(parser.bufferedSize() <= Parser::maxHeaderSize + Parser::maxBodySize);
        check(outcome.status == Parser::Status::Incomplete || parser.bufferedSize() == 0);
    }
    return outcome;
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

    // A peer that keeps sending the same bytes: unless they hold a blank line (and so a header
    // end), the parser must give up once the header limit is passed, not buffer for ever.
    if (size > 0) {
        QByteArray block;
        while (block.size() < 4096)
            block += bytes;
        const bool headerEnds = block.contains("\n\n") || block.contains("\r\n\r\n");
        Parser endless;
        Parser::Status status = Parser::Status::Incomplete;
        qint64 fed = 0;
        while (status == Parser::Status::Incomplete && fed <= Parser::maxHeaderSize) {
            status = endless.handleRequest(block);
            fed += block.size();
        }
        check(headerEnds || status == Parser::Status::TooLarge);
    }
    return 0;
}
