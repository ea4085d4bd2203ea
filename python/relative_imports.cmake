# cmake -D DIR=<folder> -P relative_imports.cmake: turns the imports that protoc and gRPC's plug-in
# write between the generated modules ("import daq_pb2 as daq__pb2", at a line's start) into
# imports from the same package ("from . import daq_pb2 as daq__pb2"), in every module and stub
# of the folder.
file(GLOB modules ${DIR}/*.py ${DIR}/*.pyi)
foreach(module IN LISTS modules)
  file(READ ${module} text)
  string(REGEX REPLACE "(^|\n)import ([A-Za-z0-9_]+_pb2) as " "\\1from . import \\2 as " text "${text}")
  file(WRITE ${module} "${text}")
endforeach()
