// One HTTP/1.0 reply of the administration server: the stock replies of its
// status table and the serialisation into write buffers.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "server/Header.h"

namespace http {
namespace server {

struct reply {
    int status = 200;
    std::vector<header> headers;  // written in this order
    std::string content;

    // The status line, the headers, an empty line, the content; the buffers
    // refer to this reply and to constant tables, so it must outlive the
    // write. A status outside the table is written with the 500 line.
    std::vector<boost::asio::const_buffer> to_buffers() const;
    // The same bytes as one text.
    std::string to_string() const;

    // The stock body of status and the headers Content-Length, Content-Type
    // "text/html" and Connection "close".
    static reply stock_reply(int status);
};

}  // namespace server
}  // namespace http
