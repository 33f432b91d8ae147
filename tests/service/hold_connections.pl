#!/usr/bin/perl
# Opens COUNT byte-echo connections to HOST:PORT one after another; each sends a byte and waits
# for its echo, so every one of them is being served. Then prints "held COUNT" and keeps them
# all open until it is killed (or, as a bound that only ends a hang, after 15 minutes).
#   hold_connections.pl HOST PORT COUNT
use strict;
use warnings;
use IO::Socket::INET;

my ($host, $port, $count) = @ARGV;
die "usage: $0 HOST PORT COUNT\n" unless defined $count;
$| = 1;
alarm 900;
my @held;
for my $i (1 .. $count) {
  my $s = IO::Socket::INET->new(PeerAddr => $host, PeerPort => $port, Proto => 'tcp')
    or die "connection $i: $!\n";
  defined $s->syswrite('x') or die "connection $i: send: $!\n";
  my $got = '';
  my $n = $s->sysread($got, 1);
  die "connection $i: no echo (" . (defined $n ? 'end of stream' : $!) . ")\n" unless $n && $got eq 'x';
  push @held, $s;
}
print "held $count\n";
sleep;
