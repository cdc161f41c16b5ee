// Writes the processor fuzz target's seed corpus: one file per message, each the payload of one
// frame, written with the generated records and the compact protocol.
//
// Usage: processor_corpus FOLDER

#include "KPeloraServices.h"

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TCompactProtocolFactoryT;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransport;
using namespace apache::thrift::protocol;
using namespace kpeloraipc;

namespace {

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

void writeCall(TProtocol& protocol, const std::string& name, TMessageType type,
               std::int32_t seqid, const PeloraIpcArg& arg)
{
    protocol.writeMessageBegin(name, type, seqid);
    KPeloraServices_peloraIpcCall_pargs args;
    args.arg = &arg;
    args.write(&protocol);
    protocol.writeMessageEnd();
}

// A call whose argument record holds fields that the module's records do not describe.
void writeForeignCall(TProtocol& protocol, const std::string& name,
                      const std::function<void(TProtocol&)>& argumentFields)
{
    protocol.writeMessageBegin(name, T_CALL, 3);
    protocol.writeStructBegin("args");
    protocol.writeFieldBegin("arg", T_STRUCT, 1);
    protocol.writeStructBegin("PeloraIpcArg");
    argumentFields(protocol);
    protocol.writeFieldStop();
    protocol.writeStructEnd();
    protocol.writeFieldEnd();
    protocol.writeFieldStop();
    protocol.writeStructEnd();
    protocol.writeMessageEnd();
}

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
    protocol.writeFieldStop();
    protocol.writeStructEnd();
    protocol.writeMapEnd();
    protocol.writeFieldEnd();
    // Field 1 again, as an i32: skipped.
    protocol.writeFieldBegin("action", T_I32, 1);
    protocol.writeI32(5);
    protocol.writeFieldEnd();
}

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

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    TCompactProtocolFactoryT<TTransport> factory(0, 0);
    int failures = 0;

    const auto seed = [&](const char* name, const std::function<void(TProtocol&)>& writeMessage) {
        auto buffer = std::make_shared<TMemoryBuffer>();
        const auto protocol = factory.getProtocol(buffer);
        writeMessage(*protocol);
        const std::string bytes = buffer->getBufferAsString();
        std::ofstream file(folder + "/" + name, std::ios::binary | std::ios::trunc);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!file) {
            std::fprintf(stderr, "cannot write %s/%s\n", folder.c_str(), name);
            ++failures;
        }
    };

    seed("call", [](TProtocol& p) { writeCall(p, "peloraIpcCall", T_CALL, 1, sampleArg()); });
    seed("call-empty-argument",
         [](TProtocol& p) { writeCall(p, "peloraIpcCall", T_CALL, 2, PeloraIpcArg()); });
    seed("oneway", [](TProtocol& p) { writeCall(p, "peloraIpcCall", T_ONEWAY, 9, sampleArg()); });
    seed("newchatmsg", [](TProtocol& p) { writeCall(p, "newChatMsg", T_CALL, 0, sampleArg()); });
    seed("unknown-method", [](TProtocol& p) { writeCall(p, "chat", T_CALL, 7, sampleArg()); });
    seed("letter-case", [](TProtocol& p) { writeCall(p, "peloraipccall", T_CALL, 7, sampleArg()); });
    seed("negative-seqid",
         [](TProtocol& p) { writeCall(p, "peloraIpcCall", T_CALL, -1, sampleArg()); });
    seed("reply", [](TProtocol& p) {
        p.writeMessageBegin("newChatMsg", T_REPLY, 0);
        PeloraIpcResult result;
        result.state = -4;
        result.resultMap = {{"msg_finished", "true"}};
        KPeloraServices_newChatMsg_presult reply;
        reply.success = &result;
        reply.__isset.success = true;
        reply.write(&p);
        p.writeMessageEnd();
    });
    seed("exception", [](TProtocol& p) {
        p.writeMessageBegin("peloraIpcCall", T_EXCEPTION, 4);
        TApplicationException(TApplicationException::UNKNOWN_METHOD, "no").write(&p);
        p.writeMessageEnd();
    });
    seed("no-args-field", [](TProtocol& p) {
        p.writeMessageBegin("peloraIpcCall", T_CALL, 5);
        p.writeStructBegin("args");
        p.writeFieldStop();
        p.writeStructEnd();
        p.writeMessageEnd();
    });
    seed("missing-argmap", [](TProtocol& p) {
        writeForeignCall(p, "peloraIpcCall", [](TProtocol& q) {
            q.writeFieldBegin("action", T_STRING, 1);
            q.writeString("chat");
            q.writeFieldEnd();
        });
    });
    seed("unknown-fields",
         [](TProtocol& p) { writeForeignCall(p, "peloraIpcCall", &writeUnknownFields); });
    seed("nested", [](TProtocol& p) {
        writeForeignCall(p, "peloraIpcCall", [](TProtocol& q) { writeNested(q, 61); });
    });
    return failures == 0 ? 0 : 1;
}
