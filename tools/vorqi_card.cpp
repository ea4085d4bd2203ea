#include <iostream>
#include <string>
#include <vector>

#include "tools/CardTool.h"

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    CardTool tool(std::cout, std::cerr);
    return tool.run(args);
}
