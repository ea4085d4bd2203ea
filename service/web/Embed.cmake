# Writes OUTPUT, a C++ source that holds each file of INPUTS (the status page's assets, a list
# separated by "|") as a string under its file name, so that vorqid serves them from its own
# memory and never from the file system. Run at build time: cmake -DOUTPUT=... -DINPUTS=... -P
set(delimiter vorqi_asset)
set(entries "")
string(REPLACE "|" ";" INPUTS "${INPUTS}")
foreach(input IN LISTS INPUTS)
  file(READ ${input} body)
  if(body MATCHES "\\)${delimiter}\"")
    message(FATAL_ERROR "${input} holds the string literal's end \")${delimiter}\"")
  endif()
  get_filename_component(name ${input} NAME)
  string(APPEND entries "    {\"${name}\", R\"${delimiter}(${body})${delimiter}\"},\n")
endforeach()
file(WRITE ${OUTPUT}.new
  "// Made by Embed.cmake from the files of service/web; not to be edited.\n"
  "#include \"service/StatusPage.h\"\n\n"
  "namespace varek::service {\n\n"
  "std::span<const StatusPage::Asset> StatusPage::assets()\n{\n"
  "    static constexpr Asset ASSETS[] = {\n${entries}    };\n"
  "    return ASSETS;\n}\n\n"
  "}  // namespace varek::service\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
