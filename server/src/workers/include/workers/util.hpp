// The request layer between the server and the connection, package and storage workers:
// commands with ids and their time-limited requests (request.hpp), and the response channels
// that route each response to its request (response_channel.hpp).
#pragma once

#include "workers/request.hpp"
#include "workers/response_channel.hpp"
