// drexkyt: the sharer and the viewer in one executable.
#include "app/startup.h"

int main(int argc, char** argv)
{
    return DrexKyt_Main(argc, argv);
}
