#pragma once
// The platform's socket address declarations (sockaddr, sockaddr_in,
// sockaddr_in6, AF_INET, AF_INET6, inet_pton).
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
