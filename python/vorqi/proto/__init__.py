"""The messages and service stubs of vorqid's schemas, generated from its .proto files when the
package is built (the files themselves are installed in /usr/share/vorqi/proto): daq_pb2 and
daq_pb2_grpc for the acquisition service varek.rpc.Daq, vorqid_pipeline_pb2 for vorqid's own
additions, and the others. For calls the client does not make itself."""
