// The program the launch benchmark starts: it does nothing at all.
int main()
{
    return 0;
}
