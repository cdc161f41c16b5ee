// Writes the processor fuzz target's seed corpus: one file per message, each the payload of one
// frame, written with the generated records and the compact protocol.
//
// Usage: processor_corpus FOLDER

#include "kservicewire.h"

#include <thrift/TApplicationException.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using namespace apache::thrift::protocol;
using namespace kpeloraipc;

namespace {

// Shared by the seeds that vary the method name, message type or sequence id, so those files
// differ in the message header and hold the same argument.
PeloraIpcArg sampleArg()
{
    PeloraIpcArg arg;
    arg.action = "send_completion_msg";
    arg.argMap = {{"taskId", "t1"},
                  {"component", "c7"},
                  {"ext", "{\"use_http\":true}"},
                  {"data", "{\"q\":1}"}};
    return arg;
}

// A call whose argument record holds fields that the module's records do not describe.
std::string foreignCall(const std::string& name,
                        const std::function<void(TProtocol&)>& argumentFields)
{
    return kwire::messageWith(name, T_CALL, 3, [&argumentFields](TProtocol& protocol) {
        kwire::writeForeignArgs(protocol, argumentFields);
    });
}

// Leaves the record open: no field stop is written, so writeUnknownFields and writeNested can
// append their fields after these two. The 1 in writeMapBegin has to match the pairs that follow,
// since a reader takes exactly that many before it looks for the next field.
void writeKnownFields(TProtocol& protocol)
{
    protocol.writeFieldBegin("action", T_STRING, 1);
    protocol.writeString("chat");
    protocol.writeFieldEnd();
    protocol.writeFieldBegin("argMap", T_MAP, 2);
    protocol.writeMapBegin(T_STRING, T_STRING, 1);
    protocol.writeString("k");
    protocol.writeString("v");
    protocol.writeMapEnd();
    protocol.writeFieldEnd();
}

// Adds ids 3 to 8, each of a different type, so a reader that knows just ids 1 and 2 has to skip
// them by wire type. A wrong length in one skip would garble the fields after it.
void writeUnknownFields(TProtocol& protocol)
{
    writeKnownFields(protocol);
    protocol.writeFieldBegin("flag", T_BOOL, 3);
    protocol.writeBool(true);
    protocol.writeFieldEnd();
    protocol.writeFieldBegin("ratio", T_DOUBLE, 4);
    protocol.writeDouble(0.5);
    protocol.writeFieldEnd();
    protocol.writeFieldBegin("big", T_I64, 5);
    // Zigzag encoding turns -1 into 1, so this 64-bit value takes one byte.
    protocol.writeI64(-1);
    protocol.writeFieldEnd();
    protocol.writeFieldBegin("list", T_LIST, 6);
    protocol.writeListBegin(T_I16, 2);
    protocol.writeI16(1);
    protocol.writeI16(2);
    protocol.writeListEnd();
    protocol.writeFieldEnd();
    protocol.writeFieldBegin("set", T_SET, 7);
    protocol.writeSetBegin(T_BYTE, 1);
    protocol.writeByte(9);
    protocol.writeSetEnd();
    protocol.writeFieldEnd();
    protocol.writeFieldBegin("map", T_MAP, 8);
    protocol.writeMapBegin(T_I32, T_STRUCT, 1);
    protocol.writeI32(4);
    protocol.writeStructBegin("inner");
    // The inner struct has no fields but still needs its stop, because writeStructEnd puts no
    // bytes on the wire in the compact protocol.
    protocol.writeFieldStop();
    protocol.writeStructEnd();
    protocol.writeMapEnd();
    protocol.writeFieldEnd();
    // Field 1 again, as an i32: skipped.
    protocol.writeFieldBegin("action", T_I32, 1);
    protocol.writeI32(5);
    protocol.writeFieldEnd();
}

// Nests depth structs, each in field 3 of the one above. With depth 2 the first loop opens the
// outer, then the inner struct; the second closes the inner, then the outer. The enclosing record
// stays open.
void writeNested(TProtocol& protocol, int depth)
{
    writeKnownFields(protocol);
    for (int level = 0; level < depth; ++level) {
        protocol.writeFieldBegin("nested", T_STRUCT, 3);
        protocol.writeStructBegin("nested");
    }
    for (int level = 0; level < depth; ++level) {
        protocol.writeFieldStop();
        protocol.writeStructEnd();
        protocol.writeFieldEnd();
    }
}

} // namespace

// Returns 2 for wrong usage, 1 when seed counted a failure and 0 otherwise. The folder has to
// exist, because std::ofstream creates files but no folders.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    int failures = 0;

    const auto seed = [&](const char* name, const std::string& bytes) {
        std::ofstream file(folder + "/" + name, std::ios::binary | std::ios::trunc);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // A failed open makes the write fail too, so one test covers both. The failure is counted
        // and the remaining seeds are still written.
        if (!file) {
            std::fprintf(stderr, "cannot write %s/%s\n", folder.c_str(), name);
            ++failures;
        }
    };

    seed("call", kwire::callMessage("peloraIpcCall", T_CALL, 1, sampleArg()));
    seed("call-empty-argument", kwire::callMessage("peloraIpcCall", T_CALL, 2, PeloraIpcArg()));
    seed("oneway", kwire::callMessage("peloraIpcCall", T_ONEWAY, 9, sampleArg()));
    seed("newchatmsg", kwire::callMessage("newChatMsg", T_CALL, 0, sampleArg()));
    seed("unknown-method", kwire::callMessage("chat", T_CALL, 7, sampleArg()));
    seed("letter-case", kwire::callMessage("peloraipccall", T_CALL, 7, sampleArg()));
    // The sequence id is written as an unsigned varint, so -1 becomes 4294967295 and takes five
    // bytes.
    seed("negative-seqid", kwire::callMessage("peloraIpcCall", T_CALL, -1, sampleArg()));
    PeloraIpcResult result;
    result.state = -4;
    result.resultMap = {{"msg_finished", "true"}};
    seed("reply", kwire::pushAnswerMessage(result));
    // A processor takes calls and oneway messages, so this type is one it refuses.
    seed("exception", kwire::messageWith("peloraIpcCall", T_EXCEPTION, 4, [](TProtocol& p) {
             TApplicationException(TApplicationException::UNKNOWN_METHOD, "no").write(&p);
         }));
    seed("no-args-field", kwire::messageWith("peloraIpcCall", T_CALL, 5, [](TProtocol& p) {
             p.writeStructBegin("args");
             p.writeFieldStop();
             p.writeStructEnd();
         }));
    seed("missing-argmap", foreignCall("peloraIpcCall", [](TProtocol& q) {
             q.writeFieldBegin("action", T_STRING, 1);
             q.writeString("chat");
             q.writeFieldEnd();
         }));
    seed("unknown-fields", foreignCall("peloraIpcCall", &writeUnknownFields));
    seed("nested", foreignCall("peloraIpcCall", [](TProtocol& q) { writeNested(q, 61); }));
    return failures == 0 ? 0 : 1;
}
