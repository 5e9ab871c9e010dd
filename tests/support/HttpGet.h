#ifndef TARN_TESTS_HTTPGET_H
#define TARN_TESTS_HTTPGET_H

#include <string>

// The smallest HTTP client: one GET over a fresh loopback connection, read until
// the server closes it. True with the status line's code and the body.
struct HttpReply {
    int status = 0;
    std::string body;
};
bool httpGet(int port, const std::string& path, HttpReply& reply, std::string& error);

#endif
