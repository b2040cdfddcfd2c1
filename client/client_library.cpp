// The client library's anchor: keeps the static library non-empty while a
// folder of the client has no sources yet.
namespace qum_client_library {
int anchor = 0;
}
